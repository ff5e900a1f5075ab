// A payments class library that holds the Qor.PosSdk package, for the test
// of the layout where only the library references the package and a till
// program references the library.
using Qor.PosSdk;

public static class Payments
{
    public static string Sale(string address, string key, string request)
    {
        using (var terminal = new IpConnection(address, key))
            return terminal.Transact(request, 10000);
    }
}

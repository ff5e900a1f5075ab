// The till program of that layout: it knows the payments library only.
//   mono Till.exe ADDRESS KEY REQUEST   prints the reply
public static class Till
{
    public static int Main(string[] args)
    {
        System.Console.WriteLine(Payments.Sale(args[0], args[1], args[2]));
        return 0;
    }
}

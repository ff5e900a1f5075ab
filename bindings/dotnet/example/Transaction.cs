// One transaction through QorPosSdk.dll, as a till program runs it:
//   mono Transaction.exe ip ADDRESS KEY REQUEST [TIMEOUT_MS]
//   mono Transaction.exe usb KEY REQUEST [TIMEOUT_MS]
// Prints the terminal's reply. Exit status: 0 reply, 1 failure, 2 time-out,
// 64 bad command line.
using System;
using Qor.PosSdk;

internal static class Transaction
{
    private static int Main(string[] args)
    {
        bool ip = args.Length >= 4 && args[0] == "ip";
        bool usb = args.Length >= 3 && args[0] == "usb";
        int first = ip ? 3 : 2;
        int timeoutMs = 30000;
        if (!(ip || usb) || args.Length > first + 2 ||
            (args.Length == first + 2 && !int.TryParse(args[first + 1], out timeoutMs)))
        {
            Console.Error.WriteLine("usage: Transaction.exe ip ADDRESS KEY REQUEST [TIMEOUT_MS]");
            Console.Error.WriteLine("       Transaction.exe usb KEY REQUEST [TIMEOUT_MS]");
            return 64;
        }
        try
        {
            using (PosConnection terminal = ip ? (PosConnection)new IpConnection(args[1], args[2])
                                               : new UsbConnection(args[1]))
            {
                Console.WriteLine(terminal.Transact(args[first], timeoutMs));
                return 0;
            }
        }
        catch (QorPosTimeoutException)
        {
            Console.Error.WriteLine("no reply within " + timeoutMs + " ms");
            return 2;
        }
        catch (QorPosException error)
        {
            Console.Error.WriteLine("failed: " + error.Message + " (error " + error.Code + ")");
            return 1;
        }
    }
}

// An IpConnection and a UsbConnection in one process, used in turn, for a
// test that runs it inside the simulator's USB mode beside an IP simulator:
//   mono BothConnections.exe KEY STEP...
// STEP: "ip" or "usb" sends {"via":KIND,"step":N} on that connection and
// prints "N KIND REPLY" (or "N KIND failed CODE MESSAGE"); "ip-key=K" or
// "usb-key=K" calls UpdateKey(K) on that connection. Exit status: 0 when every
// transaction got a reply, 1 otherwise.
using System;
using Qor.PosSdk;

internal static class BothConnections
{
    private static int Main(string[] args)
    {
        int status = 0;
        using (var ip = new IpConnection("127.0.0.1", args[0]))
        using (var usb = new UsbConnection(args[0]))
        {
            for (int step = 1; step < args.Length; step++)
            {
                string[] parts = args[step].Split(new[] { '=' }, 2);
                string kind = parts[0].Replace("-key", "");
                PosConnection connection = kind == "ip" ? (PosConnection)ip : usb;
                if (parts.Length == 2)
                {
                    connection.UpdateKey(parts[1]);
                    continue;
                }
                string request = "{\"via\":\"" + kind + "\",\"step\":" + step + "}";
                try
                {
                    Console.WriteLine(step + " " + kind + " " + connection.Transact(request, 10000));
                }
                catch (QorPosException error)
                {
                    Console.WriteLine(step + " " + kind + " failed " + error.Code + " " + error.Message);
                    status = 1;
                }
            }
        }
        return status;
    }
}

using System;
using System.Collections.Generic;
using System.Linq;
using System.Threading.Tasks;
using NUnit.Framework;

namespace Qor.PosSdk.Tests
{
    // An IpConnection and a UsbConnection at once: each transacts with its own
    // terminal, and one key update reaches both. In this process no USB adapter
    // exists; the simulator's USB mode plays one for a program of its own.
    [TestFixture]
    public class BothConnectionsTests : BindingTest
    {
        [TestCase(true, TestName = "An IP transaction gets its reply, the USB connection created first")]
        [TestCase(false, TestName = "An IP transaction gets its reply, the USB connection created second")]
        public void AnIpTransactionGetsTheIpTerminalsReply(bool usbFirst)
        {
            var simulator = StartSimulator();
            if (usbFirst)
                Own(new UsbConnection(Key));
            var ip = Own(new IpConnection("192.0.2.1", Key));
            if (!usbFirst)
                Own(new UsbConnection(Key));
            ip.UpdateAddress("127.0.0.1");
            for (int step = 1; step <= 2; step++)
                Assert.AreEqual(Reply("ip", step), ip.Transact(Request("ip", step), 10000));
            Assert.IsTrue(simulator.WaitForCount("received from", 2, 20000), simulator.Log);
            Assert.AreEqual(2, simulator.Count("received from"), simulator.Log);
        }

        // With both, the USB connector is the library's active one: a key update
        // with nothing in flight is its own, and the IP terminal keeps its key.
        [TestCase("ip")]
        [TestCase("usb")]
        public void UpdateKeyOnEitherConnectionLeavesTheIpKey(string updated)
        {
            StartSimulator();
            var ip = Own(new IpConnection("127.0.0.1", Key));
            var usb = Own(new UsbConnection(Key));
            (updated == "ip" ? (PosConnection)ip : usb).UpdateKey("the USB terminal's key");
            StringAssert.StartsWith("{\"status\":\"APPROVED\",\"signature\":\"valid\"", ip.Transact(Sale, 10000));
        }

        // Releasing or replacing the USB connector leaves an IP wait running to its reply.
        [TestCase(true, TestName = "An IP wait gets its reply, the USB connection disposed meanwhile")]
        [TestCase(false, TestName = "An IP wait gets its reply, the USB connection replaced meanwhile")]
        public void AUsbConnectionChangedDuringAnIpWaitLeavesItsReply(bool dispose)
        {
            var simulator = StartSimulator("--delay-ms", "1500");
            var usb = Own(new UsbConnection(Key));
            var ip = Own(new IpConnection("127.0.0.1", Key));
            Task<string> pending = ip.TransactAsync(Request("ip", 1), 20000);
            Assert.IsTrue(simulator.WaitForLine("received from", 20000), simulator.Log);
            System.Threading.Thread.Sleep(300);
            if (dispose)
                usb.Dispose();
            else
                Own(new UsbConnection(Key));
            Assert.IsTrue(pending.Wait(20000), "the IP transaction did not end");
            Assert.AreEqual(Reply("ip", 1), pending.Result);
        }

        // BothConnections.exe runs inside the USB mode (a pseudo-terminal
        // listed as a supported adapter, needs root) beside the IP simulator;
        // both connections start with the key, and a key update of the USB
        // connection between the sales leaves the IP one working.
        [Test]
        public void EachConnectionGetsItsOwnTerminalsReply()
        {
            var ipTerminal = StartSimulator();
            var run = Own(new ChildProcess(Setting("QOR_TERMINAL_SIMULATOR"), new List<string> {
                "--usb", "--key", Key, "--", Setting("QOR_MONO"), Setting("QOR_DOTNET_BOTH_CONNECTIONS"),
                Key, "usb-key=" + Key, "usb", "ip", "usb", "ip" }));
            int status = run.WaitForExit(60000);
            if (status == 125)
                Assert.Ignore("the simulator cannot play a USB adapter here:\n" + run.Log);
            Assert.AreEqual(0, status, run.Log);
            var expected = new[] { "2 usb", "3 ip", "4 usb", "5 ip" }.Select(step =>
            {
                string[] parts = step.Split(' ');
                return step + " " + Reply(parts[1], int.Parse(parts[0]));
            });
            var replies = run.Output.Split('\n').Where(line => line.Contains(" {"));
            CollectionAssert.AreEqual(expected.ToArray(), replies.ToArray(), run.Log);
            Assert.AreEqual(2, ipTerminal.Count("received from"), ipTerminal.Log);
        }

        private static string Request(string via, int step)
        {
            return "{\"via\":\"" + via + "\",\"step\":" + step + "}";
        }

        // The simulator's approval, echoing the request as a JSON string.
        private static string Reply(string via, int step)
        {
            return "{\"status\":\"APPROVED\",\"signature\":\"valid\",\"request\":\"" +
                   Request(via, step).Replace("\"", "\\\"") + "\"}";
        }
    }
}

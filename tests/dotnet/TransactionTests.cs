using System;
using System.Threading.Tasks;
using NUnit.Framework;

namespace Qor.PosSdk.Tests
{
    [TestFixture]
    public class TransactionTests : BindingTest
    {
        // The simulator declines amounts above its limit (100000 by default).
        [TestCase(1250, "APPROVED")]
        [TestCase(100000, "APPROVED")]
        [TestCase(100001, "DECLINED")]
        public void TheReplyCarriesTheTerminalsDecision(int amount, string status)
        {
            StartSimulator();
            var terminal = Own(new IpConnection("127.0.0.1", Key));
            string request = "{\"type\":\"sale\",\"amount\":" + amount + "}";
            string reply = terminal.Transact(request, 10000);
            StringAssert.StartsWith("{\"status\":\"" + status + "\",\"signature\":\"valid\",\"amount\":" + amount, reply);
        }

        [Test]
        public void TransactionsInARowEachGetTheirOwnReply()
        {
            StartSimulator();
            var terminal = Own(new IpConnection("127.0.0.1", Key));
            for (int number = 0; number < 3; number++)
            {
                string request = "{\"type\":\"sale\",\"number\":" + number + "}";
                StringAssert.EndsWith("\"request\":\"{\\\"type\\\":\\\"sale\\\",\\\"number\\\":" + number + "}\"}",
                                      terminal.Transact(request, 10000));
            }
        }

        [Test]
        public void TransactAsyncReturnsTheReply()
        {
            StartSimulator("--delay-ms", "300");
            var terminal = Own(new IpConnection("127.0.0.1", Key));
            Task<string> pending = terminal.TransactAsync(Sale, 10000);
            Assert.IsTrue(pending.Wait(20000));
            StringAssert.StartsWith("{\"status\":\"APPROVED\"", pending.Result);
        }

        [TestCase("ok", "OK")]
        [TestCase("ttm-connected", "TTM:CONNECTED")]
        [TestCase("xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><reply><status>APPROVED</status></reply>")]
        public void StatusRepliesArriveAsTheyAre(string mode, string expected)
        {
            StartSimulator("--mode", mode);
            var terminal = Own(new IpConnection("127.0.0.1", Key));
            Assert.AreEqual(expected, terminal.Transact(Sale, 10000));
        }

        [Test]
        public void AChunkedReplyArrivesWhole()
        {
            StartSimulator("--mode", "chunked", "--chunk-gap-ms", "100");
            var terminal = Own(new IpConnection("127.0.0.1", Key));
            string reply = terminal.Transact(Sale, 10000);
            Assert.Greater(reply.Length, 7000);
            StringAssert.StartsWith("{\"status\":\"APPROVED\"", reply);
            StringAssert.EndsWith("\"}", reply);
        }

        [Test]
        public void UpdateKeyAndUpdateAddressReachTheLibrary()
        {
            StartSimulator();
            var terminal = Own(new IpConnection("192.0.2.1", "not-the-key"));
            terminal.UpdateAddress("127.0.0.1");
            Assert.AreEqual("127.0.0.1", terminal.Address);
            var refused = Assert.Throws<QorPosException>(() => terminal.Transact(Sale, 10000));
            Assert.AreEqual(ErrorCodes.InvalidHash, refused.Code);
            terminal.UpdateKey(Key);
            StringAssert.StartsWith("{\"status\":\"APPROVED\"", terminal.Transact(Sale, 10000));
        }
    }
}

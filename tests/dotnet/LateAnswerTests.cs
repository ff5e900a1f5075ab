using System;
using System.Threading;
using NUnit.Framework;

namespace Qor.PosSdk.Tests
{
    // Sale references, late answers and outcomes, against the simulator.
    [TestFixture]
    public class LateAnswerTests : BindingTest
    {
        private static string SaleWith(string reference)
        {
            return "{\"type\":\"sale\",\"amount\":1250,\"reference\":\"" + reference + "\"}";
        }

        private static string Echoed(string reference)
        {
            return "\"reference\":\"" + reference + "\"";
        }

        // Every answer comes 1.5 s after its request: the first sale times out
        // before its approval, which reaches the reply port while the second
        // sale waits, at least 300 ms before the second sale's own approval.
        private void StartLateTerminal()
        {
            StartSimulator("--mode", "late", "--late-ms", "1500", "--connect-retries", "20");
        }

        [Test]
        public void ALateAnswerIsKeptForTakeLateRepliesAndNotTakenForTheNextSale()
        {
            StartLateTerminal();
            var till = Own(new IpConnection("127.0.0.1", Key));
            CollectionAssert.IsEmpty(till.TakeLateReplies());
            Assert.Throws<QorPosTimeoutException>(() => till.Transact(SaleWith("S-1"), 300, "S-1"));
            Assert.AreEqual(Outcome.Unknown, till.LastOutcome);
            string reply = till.Transact(SaleWith("S-2"), 10000, "S-2");
            StringAssert.Contains(Echoed("S-2"), reply);
            Assert.AreEqual(Outcome.Replied, till.LastOutcome);
            string[] late = till.TakeLateReplies();
            Assert.AreEqual(1, late.Length, string.Join("\n", late));
            StringAssert.StartsWith("{\"status\":\"APPROVED\"", late[0]);
            StringAssert.Contains(Echoed("S-1"), late[0]);
            // Each is handed over once.
            CollectionAssert.IsEmpty(till.TakeLateReplies());
        }

        [Test]
        public void ASaleWithoutAReferenceTakesTheFirstVerifiedReply()
        {
            StartLateTerminal();
            var till = Own(new IpConnection("127.0.0.1", Key));
            Assert.Throws<QorPosTimeoutException>(() => till.Transact(SaleWith("S-1"), 300));
            StringAssert.Contains(Echoed("S-1"), till.Transact(SaleWith("S-2"), 10000));
            CollectionAssert.IsEmpty(till.TakeLateReplies());
        }

        [Test]
        public void TransactAsyncNamesTheReferenceToo()
        {
            StartLateTerminal();
            var till = Own(new IpConnection("127.0.0.1", Key));
            Assert.Throws<QorPosTimeoutException>(() => till.Transact(SaleWith("S-1"), 300, "S-1"));
            var pending = till.TransactAsync(SaleWith("S-2"), 10000, "S-2");
            Assert.IsTrue(pending.Wait(20000));
            StringAssert.Contains(Echoed("S-2"), pending.Result);
            Assert.AreEqual(1, till.TakeLateReplies().Length);
        }

        // Nothing listens on port 9002 of 127.0.0.2: the connect is refused
        // before the request's first byte.
        [TestCase("normal", 10000, "127.0.0.1", Outcome.Replied, 0)]
        [TestCase("never", 300, "127.0.0.1", Outcome.Unknown, 0)]
        [TestCase("wrong-signature", 10000, "127.0.0.1", Outcome.Rejected, ErrorCodes.InvalidHash)]
        [TestCase("normal", 10000, "127.0.0.2", Outcome.NotSent, ErrorCodes.OpenSocket)]
        public void EachEndingOfASaleHasItsOutcome(string mode, int timeoutMs, string address, Outcome outcome, int code)
        {
            StartSimulator("--mode", mode);
            var till = Own(new IpConnection(address, Key));
            int seen = -1;
            try
            {
                StringAssert.Contains(Echoed("S-9"), till.Transact(SaleWith("S-9"), timeoutMs, "S-9"));
                seen = 0;
            }
            catch (QorPosException error)
            {
                seen = error.Code;
            }
            Assert.AreEqual(code, seen);
            Assert.AreEqual(outcome, till.LastOutcome);
        }

        [Test]
        public void ARefusedReferenceOrRequestNamesNoneForTheNextSale()
        {
            StartSimulator();
            var till = Own(new IpConnection("127.0.0.1", Key));
            var refused = Assert.Throws<QorPosException>(() => till.Transact(SaleWith("S-4"), 10000, ""));
            Assert.AreEqual(ErrorCodes.InvalidValue, refused.Code);
            Assert.AreEqual("The reply reference must be a valid value", refused.Message);
            // A request the library refuses does not leave "S-5" named either...
            refused = Assert.Throws<QorPosException>(() => till.Transact(SaleWith("S-5") + "\u20ac", 10000, "S-5"));
            Assert.AreEqual(ErrorCodes.InvalidValue, refused.Code);
            // ...so this sale, which names none, takes its reply without "S-5".
            StringAssert.Contains(Echoed("S-6"), till.Transact(SaleWith("S-6"), 10000));
            Assert.Throws<ArgumentException>(() => till.Transact(SaleWith("S-7"), 10000, "S\0-7"));
        }

        [Test]
        public void TheRefusingThreadReadsNotSentWhileTheSaleIsInFlight()
        {
            StartSimulator("--delay-ms", "300");
            var till = Own(new IpConnection("127.0.0.1", Key));
            // Sent past the binding, as another part of the till might.
            Assert.AreEqual(0, DirectExports.SendByIp(SaleWith("S-8"), 10000));
            int code = 0;
            Outcome seen = Outcome.None;
            var other = new Thread(() =>
            {
                try
                {
                    till.Transact(SaleWith("S-other"), 10000);
                }
                catch (QorPosException error)
                {
                    code = error.Code;
                }
                seen = till.LastOutcome;
            });
            other.Start();
            Assert.IsTrue(other.Join(20000));
            Assert.AreEqual(ErrorCodes.TransactionInFlight, code);
            Assert.AreEqual(Outcome.NotSent, seen);
            Assert.AreEqual(Outcome.InFlight, till.LastOutcome);
            StringAssert.Contains(Echoed("S-8"), DirectExports.WaitForResponse());
            Assert.AreEqual(Outcome.Replied, till.LastOutcome);
        }
    }
}

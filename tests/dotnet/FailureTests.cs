using System;
using System.Diagnostics;
using NUnit.Framework;

namespace Qor.PosSdk.Tests
{
    [TestFixture]
    public class FailureTests : BindingTest
    {
        [TestCase("wrong-signature", Key)]
        [TestCase("normal", "a-different-key")]
        public void AReplyWithABadSignatureRaisesCode8(string mode, string connectionKey)
        {
            StartSimulator("--mode", mode);
            var terminal = Own(new IpConnection("127.0.0.1", connectionKey));
            var error = Assert.Throws<QorPosException>(() => terminal.Transact(Sale, 10000));
            Assert.AreEqual(8, error.Code);
            Assert.AreEqual("Invalid hash.", error.Message);
        }

        [TestCase("never")]
        [TestCase("silent")]
        [TestCase("close-without-data")]
        public void NoReplyWithinTheTimeOutRaisesTheTimeOutException(string mode)
        {
            StartSimulator("--mode", mode);
            var terminal = Own(new IpConnection("127.0.0.1", Key));
            var clock = Stopwatch.StartNew();
            var error = Assert.Throws<QorPosTimeoutException>(() => terminal.Transact(Sale, 700));
            Assert.AreEqual(0, error.Code);
            Assert.That(clock.ElapsedMilliseconds, Is.InRange(600, 10000));
            // The outcome is known: the next transaction is accepted.
            Assert.Throws<QorPosTimeoutException>(() => terminal.Transact(Sale, 300));
        }

        // The send export returns 0 for these; the binding raises what it recorded.
        [TestCase("not-an-address", 7, "Invalid IP address: not-an-address")]
        [TestCase("127.0.0.1", 4, "Connection error. Target device cannot be reached. [connect() = -1]")]
        public void FailuresFoundWhileSendingAreRaisedFromTransact(string address, int code, string message)
        {
            var terminal = Own(new IpConnection(address, Key));
            var clock = Stopwatch.StartNew();
            var error = Assert.Throws<QorPosException>(() => terminal.Transact(Sale, 60000));
            Assert.AreEqual(code, error.Code);
            Assert.AreEqual(message, error.Message);
            Assert.Less(clock.ElapsedMilliseconds, 20000);
        }
    }
}

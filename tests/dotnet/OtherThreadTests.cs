using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Threading;
using NUnit.Framework;

namespace Qor.PosSdk.Tests
{
    // Transactions beside other threads of the host: another thread's failing
    // calls never become a transaction's outcome, and a request sent past the
    // binding makes a Transact fail with -10005, not wait for a reply that is
    // not its own.
    [TestFixture]
    public class OtherThreadTests : BindingTest
    {
        // Calls the library refuses (-10001, -10002, -10001), checking them
        // before anything else even while a request is in flight: none sends.
        private const string EmptyKey = "UpdateKey to an empty key";
        private const string BadLogDirectory = "SetLogDirectory to a file";
        private const string InvalidSend = "a send of an empty request through the export";

        [Test]
        public void RepliesStayRepliesWhileAnotherThreadFails(
            [Values(EmptyKey, BadLogDirectory, InvalidSend)] string failing)
        {
            StartSimulator();
            var terminal = Own(new IpConnection("127.0.0.1", Key));
            using (var other = new FailingCalls(FailingCall(failing, terminal)))
            {
                for (int number = 0; number < 30; number++)
                {
                    // The simulator declines amounts above 100000.
                    bool approved = number % 3 != 0;
                    int amount = approved ? 1250 : 250000;
                    string request = "{\"type\":\"sale\",\"amount\":" + amount + ",\"number\":" + number + "}";
                    Assert.AreEqual("{\"status\":\"" + (approved ? "APPROVED" : "DECLINED") +
                                    "\",\"signature\":\"valid\",\"amount\":" + amount +
                                    ",\"request\":\"" + request.Replace("\"", "\\\"") + "\"}",
                                    terminal.Transact(request, 10000));
                }
                other.AssertFailedThroughout();
            }
        }

        [Test]
        public void TimeOutsStayTimeOutsWhileAnotherThreadFails(
            [Values(EmptyKey, BadLogDirectory, InvalidSend)] string failing)
        {
            StartSimulator("--mode", "never");
            var terminal = Own(new IpConnection("127.0.0.1", Key));
            using (var other = new FailingCalls(FailingCall(failing, terminal)))
            {
                for (int number = 0; number < 6; number++)
                {
                    var clock = Stopwatch.StartNew();
                    Assert.Throws<QorPosTimeoutException>(() => terminal.Transact(Sale, 300));
                    Assert.That(clock.ElapsedMilliseconds, Is.InRange(250, 10000));
                }
                other.AssertFailedThroughout();
            }
        }

        // A request sent straight through the export is in flight: Transact
        // raises the library's refusal at once, sends nothing, and leaves that
        // request's reply to the wait that was sent for it.
        [Test]
        public void ATransactDuringARequestSentPastTheBindingRaisesTransactionInFlight()
        {
            var simulator = StartSimulator("--delay-ms", "2000");
            var terminal = Own(new IpConnection("127.0.0.1", Key));
            const string first = "{\"type\":\"sale\",\"amount\":1250,\"first\":true}";
            Assert.AreEqual(0, DirectExports.SendByIp(first, 20000));
            Assert.IsTrue(simulator.WaitForLine("received from", 20000), simulator.Log);
            var clock = Stopwatch.StartNew();
            var refused = Assert.Throws<QorPosException>(() => terminal.Transact(Sale, 10000));
            Assert.Less(clock.ElapsedMilliseconds, 1500, "the refused transaction blocked");
            Assert.AreEqual(ErrorCodes.TransactionInFlight, refused.Code);
            Assert.AreEqual(-10005, ErrorCodes.TransactionInFlight);
            Assert.AreEqual("A transaction is already in flight", refused.Message);
            StringAssert.EndsWith("\"request\":\"" + first.Replace("\"", "\\\"") + "\"}",
                                  DirectExports.WaitForResponse());
            Assert.AreEqual(0, DirectExports.QOR_GetErrorCode());
            Assert.AreEqual(1, simulator.Count("received from"), simulator.Log);
            StringAssert.StartsWith("{\"status\":\"APPROVED\"", terminal.Transact(Sale, 10000));
        }

        private Func<bool> FailingCall(string name, IpConnection terminal)
        {
            switch (name)
            {
                case EmptyKey:
                    return () => Fails(() => terminal.UpdateKey(""));
                case BadLogDirectory:
                    string file = Path.Combine(TemporaryDirectory(), "a-file");
                    File.WriteAllText(file, "not a directory");
                    return () => Fails(() => QorPos.SetLogDirectory(file));
                default:
                    return () => DirectExports.SendByIp("", 1000) == -1;
            }
        }

        private static bool Fails(Action call)
        {
            try
            {
                call();
                return false;
            }
            catch (QorPosException)
            {
                return true;
            }
        }

        // A thread that makes one failing call after the other until disposed.
        // What it reads of its own errors is not checked: a transaction's
        // outcome recorded after its failure is the newer one it may read.
        private sealed class FailingCalls : IDisposable
        {
            private readonly Thread thread;
            private readonly List<string> unexpected = new List<string>();
            private volatile bool stop;
            private int failures;

            internal FailingCalls(Func<bool> call)
            {
                thread = new Thread(() =>
                {
                    try
                    {
                        while (!stop)
                        {
                            if (!call())
                            {
                                Report("the failing call succeeded");
                                return;
                            }
                            Interlocked.Increment(ref failures);
                        }
                    }
                    catch (Exception error)
                    {
                        Report(error.ToString());
                    }
                });
                thread.IsBackground = true;
                thread.Start();
            }

            // Still running, and it failed every time.
            internal void AssertFailedThroughout()
            {
                lock (unexpected)
                    CollectionAssert.IsEmpty(unexpected);
                Assert.IsTrue(thread.IsAlive, "the failing thread stopped");
                Assert.Greater(Interlocked.CompareExchange(ref failures, 0, 0), 0);
            }

            public void Dispose()
            {
                stop = true;
                Assert.IsTrue(thread.Join(20000), "the failing thread did not end");
            }

            private void Report(string what)
            {
                lock (unexpected)
                    unexpected.Add(what);
            }
        }
    }
}

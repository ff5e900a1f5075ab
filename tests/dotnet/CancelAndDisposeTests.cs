using System;
using System.Diagnostics;
using System.Threading;
using System.Threading.Tasks;
using NUnit.Framework;

namespace Qor.PosSdk.Tests
{
    // Ending a wait from another thread: a token, QorPos.Cancel, Dispose, or a
    // newer connection of the same kind. The silent simulator connects to
    // port 9005 and sends nothing, so a wait lasts until it is ended.
    [TestFixture]
    public class CancelAndDisposeTests : BindingTest
    {
        private const int Long = 60000;

        // With a USB connection too, the library cancels the connector whose
        // request is in flight, not the USB one a cancel would act on otherwise.
        [TestCase(false)]
        [TestCase(true, TestName = "ATokenCancelledFromAnotherThreadEndsAnIpTaskWhileAUsbConnectionExists")]
        public void ATokenCancelledFromAnotherThreadEndsTheTaskAsCancelled(bool usbExists)
        {
            var simulator = StartSimulator("--mode", "silent");
            if (usbExists)
                Own(new UsbConnection(Key));
            var terminal = Own(new IpConnection("127.0.0.1", Key));
            var source = new CancellationTokenSource();
            var clock = Stopwatch.StartNew();
            Task<string> pending = terminal.TransactAsync(Sale, Long, source.Token);
            WaitUntilWaiting(simulator);
            var canceller = new Thread(source.Cancel);
            canceller.Start();
            Assert.IsTrue(canceller.Join(20000), "the token's Cancel did not return");
            AssertCancelled(pending);
            Assert.Less(clock.ElapsedMilliseconds, 20000);
            AssertTheNextTransactionRuns(simulator, terminal);
        }

        [Test]
        public void QorPosCancelEndsASynchronousTransaction()
        {
            ChildProcess simulator;
            IpConnection terminal;
            Task<string> waiting = TransactOnASilentTerminal(out simulator, out terminal);
            QorPos.Cancel();
            Assert.IsInstanceOf<OperationCanceledException>(Failure(waiting));
            AssertTheNextTransactionRuns(simulator, terminal);
        }

        [Test]
        public void AnAlreadyCancelledTokenSendsNothing()
        {
            var simulator = StartSimulator();
            var terminal = Own(new IpConnection("127.0.0.1", Key));
            var source = new CancellationTokenSource();
            source.Cancel();
            AssertCancelled(terminal.TransactAsync(Sale, Long, source.Token));
            StringAssert.StartsWith("{\"status\":\"APPROVED\"", terminal.Transact(Sale, 10000));
            Assert.IsTrue(simulator.WaitForLine("received from", 20000));
            Assert.AreEqual(1, simulator.Count("received from"), simulator.Log);
        }

        // One transaction at a time: a second one queues, and its token can
        // cancel it there without touching the first.
        [Test]
        public void ASecondTransactionWaitsForTheFirstAndCanBeCancelledWhileQueued()
        {
            var simulator = StartSimulator("--mode", "silent");
            var terminal = Own(new IpConnection("127.0.0.1", Key));
            Task<string> first = terminal.TransactAsync(Sale, Long);
            Assert.IsTrue(simulator.WaitForLine("received from", 20000), simulator.Log);
            var source = new CancellationTokenSource();
            Task<string> second = terminal.TransactAsync(Sale, Long, source.Token);
            Thread.Sleep(300);
            Assert.IsFalse(second.IsCompleted);
            source.Cancel();
            AssertCancelled(second);
            Assert.IsFalse(first.IsCompleted, "the first transaction must still wait");
            Assert.AreEqual(1, simulator.Count("received from"));
            QorPos.Cancel();
            AssertCancelled(first);
        }

        [Test]
        public void DisposeDuringAWaitEndsItWithObjectDisposed()
        {
            ChildProcess simulator;
            IpConnection terminal;
            Task<string> waiting = TransactOnASilentTerminal(out simulator, out terminal);
            var disposer = new Thread(terminal.Dispose);
            disposer.Start();
            Assert.IsTrue(disposer.Join(20000), "Dispose did not return");
            Assert.IsInstanceOf<ObjectDisposedException>(Failure(waiting));
            Assert.Throws<ObjectDisposedException>(() => terminal.Transact(Sale, 1000));
            AssertTheNextTransactionRuns(simulator, Own(new IpConnection("127.0.0.1", Key)));
        }

        [Test]
        public void ANewerConnectionEndsTheOlderOnesWait()
        {
            var simulator = StartSimulator("--mode", "silent");
            var older = Own(new IpConnection("127.0.0.1", Key));
            Task<string> pending = older.TransactAsync(Sale, Long);
            WaitUntilWaiting(simulator);
            var newer = Own(new IpConnection("127.0.0.1", Key));
            Assert.IsInstanceOf<ObjectDisposedException>(Failure(pending));
            AssertTheNextTransactionRuns(simulator, newer);
        }

        [Test]
        public void AReplacedConnectionRefusesUseAndReleasesNothing()
        {
            StartSimulator();
            var older = Own(new IpConnection("127.0.0.1", Key));
            var newer = Own(new IpConnection("127.0.0.1", Key));
            Assert.Throws<ObjectDisposedException>(() => older.Transact(Sale, 1000));
            Assert.Throws<ObjectDisposedException>(() => older.UpdateKey(Key));
            Assert.Throws<ObjectDisposedException>(() => older.UpdateAddress("127.0.0.1"));
            older.Dispose();
            StringAssert.StartsWith("{\"status\":\"APPROVED\"", newer.Transact(Sale, 10000));
        }

        [Test]
        public void AFailedConstructorLeavesTheOlderConnectionReplaced()
        {
            var older = Own(new IpConnection("127.0.0.1", Key));
            // The library releases its IP connector before it checks the key.
            Assert.Throws<QorPosException>(() => Own(new IpConnection("127.0.0.1", "")));
            Assert.Throws<ObjectDisposedException>(() => older.Transact(Sale, 1000));
        }

        // A synchronous Transact on a thread of its own, against the silent
        // simulator; returns once its wait has begun.
        private Task<string> TransactOnASilentTerminal(out ChildProcess simulator, out IpConnection terminal)
        {
            simulator = StartSimulator("--mode", "silent");
            var connection = Own(new IpConnection("127.0.0.1", Key));
            terminal = connection;
            Task<string> waiting = Task.Factory.StartNew(() => connection.Transact(Sale, Long),
                TaskCreationOptions.LongRunning);
            WaitUntilWaiting(simulator);
            return waiting;
        }

        // The request has reached the simulator; a little later the wait has begun.
        private static void WaitUntilWaiting(ChildProcess simulator)
        {
            Assert.IsTrue(simulator.WaitForLine("received from", 20000), simulator.Log);
            Thread.Sleep(300);
        }

        // What ended the task, which must end within 20 s.
        private static Exception Failure(Task task)
        {
            return Assert.Throws<AggregateException>(() => task.Wait(20000)).InnerException;
        }

        private static void AssertCancelled(Task task)
        {
            Assert.IsInstanceOf<OperationCanceledException>(Failure(task));
            Assert.IsTrue(task.IsCanceled, "status " + task.Status);
        }

        // The ended job left nothing behind: a new request goes out and its
        // wait runs into its own time-out.
        private static void AssertTheNextTransactionRuns(ChildProcess simulator, PosConnection terminal)
        {
            int before = simulator.Count("received from");
            Assert.Throws<QorPosTimeoutException>(() => terminal.Transact(Sale, 500));
            Assert.IsTrue(simulator.WaitForCount("received from", before + 1, 20000), simulator.Log);
        }
    }
}

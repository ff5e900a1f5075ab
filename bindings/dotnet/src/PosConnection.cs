using System;
using System.Threading;
using System.Threading.Tasks;

namespace Qor.PosSdk
{
    /// <summary>
    /// What <see cref="IpConnection"/> and <see cref="UsbConnection"/> share: transactions,
    /// the key, and the release of the library's connector.
    /// </summary>
    /// <remarks>
    /// The library keeps one connector of each kind (one USB, one IP) per process. Creating a
    /// connection of a kind replaces the connector of the older connection of that kind (a
    /// wait running on it ends), and the older object then refuses every use with
    /// <see cref="ObjectDisposedException"/>; disposing it releases nothing. An
    /// <see cref="IpConnection"/> and a <see cref="UsbConnection"/> may exist together: each
    /// transacts with its own terminal.
    /// One transaction runs at a time in the process, over both kinds: a transaction started
    /// while another runs waits for it to end. Any thread may call any member.
    /// </remarks>
    public abstract class PosConnection : IDisposable
    {
        internal enum Kind { Usb = 0, Ip = 1 }

        // Guards the owners, and is held around every call that needs this
        // object to own its kind's connector (Init, Release, send, updates),
        // but never during a wait, so that Dispose can end one.
        internal static readonly object RegistryLock = new object();
        private static readonly PosConnection[] Owners = new PosConnection[2];

        // One transaction at a time in the process, over both kinds: the
        // library refuses a second send while one is in flight (-10005);
        // here a second transaction waits its turn instead.
        private static readonly SemaphoreSlim TransactionGate = new SemaphoreSlim(1, 1);

        private readonly Kind kind;
        private bool disposed;

        internal PosConnection(Kind kind)
        {
            this.kind = kind;
        }

        // The kind's Init, Release and send exports.
        internal abstract int Init();
        internal abstract void Release();
        internal abstract int Send(IntPtr request, int timeoutMs);

        internal void Open()
        {
            lock (RegistryLock)
            {
                // Init releases the previous connector of the kind, also when it
                // then refuses its arguments: the older object is stale either way.
                Owners[(int)kind] = null;
                if (Init() != 0)
                    throw NativeMethods.LastError();
                Owners[(int)kind] = this;
            }
        }

        /// <summary>
        /// Signs and sends one request, waits for the terminal's reply and returns it. The
        /// request is an application-defined text (such as a JSON object) of the characters
        /// U+0001 to U+00FF.
        /// </summary>
        /// <param name="request">The request; a text with a character above U+00FF is refused (code -10001).</param>
        /// <param name="timeoutMs">How long to wait for the reply's first byte, 1 or more milliseconds.</param>
        /// <returns>The verified reply: its body from the first "{", or a status reply such as "OK".</returns>
        /// <exception cref="QorPosTimeoutException">No reply came within the time-out.</exception>
        /// <exception cref="QorPosException">The library refused the arguments or reported a failure,
        /// also one found while sending (for instance 7, an invalid address; 8, a reply whose
        /// signature does not match the key; -10005, a request sent past this binding, straight
        /// through the library's exports, is in flight).</exception>
        /// <exception cref="OperationCanceledException"><see cref="QorPos.Cancel"/> ended the wait.</exception>
        /// <exception cref="ObjectDisposedException">The connection was disposed or replaced by a newer one
        /// of its kind, before or during the transaction.</exception>
        public string Transact(string request, int timeoutMs)
        {
            WideText.Check(request, "request");
            return Run(request, timeoutMs, CancellationToken.None);
        }

        /// <summary>
        /// <see cref="Transact"/> on a thread of its own. Cancelling the token ends the wait
        /// through the library's cancel (as <see cref="QorPos.Cancel"/> does) and ends the task
        /// as cancelled; so does <see cref="QorPos.Cancel"/>. The token's Cancel call returns
        /// once the library's job has ended.
        /// </summary>
        public Task<string> TransactAsync(string request, int timeoutMs,
                                          CancellationToken token = default(CancellationToken))
        {
            WideText.Check(request, "request");
            var outcome = new TaskCompletionSource<string>(TaskCreationOptions.RunContinuationsAsynchronously);
            if (token.IsCancellationRequested)
            {
                outcome.SetCanceled();
                return outcome.Task;
            }
            Task.Factory.StartNew(() =>
            {
                try
                {
                    outcome.SetResult(Run(request, timeoutMs, token));
                }
                catch (OperationCanceledException)
                {
                    outcome.SetCanceled();
                }
                catch (Exception error)
                {
                    outcome.SetException(error);
                }
            }, CancellationToken.None, TaskCreationOptions.LongRunning, TaskScheduler.Default);
            return outcome.Task;
        }

        /// <summary>
        /// Replaces the key that signs later requests and checks later replies, on the
        /// library's active connector: while an <see cref="IpConnection"/> and a
        /// <see cref="UsbConnection"/> both exist, the USB one's (and the IP one's too while
        /// its request is in flight); the IP connector otherwise keeps its key.
        /// </summary>
        /// <exception cref="QorPosException">-10001 for an empty key or one with a character above U+00FF.</exception>
        public void UpdateKey(string key)
        {
            WideText.Check(key, "key");
            lock (RegistryLock)
            {
                CheckOwner();
                NativeMethods.CallWithText(NativeMethods.QOR_UpdateKey, key);
            }
        }

        /// <summary>
        /// Releases the library's connector of this kind; a wait running on it on another thread
        /// ends (that transaction throws <see cref="ObjectDisposedException"/>). Calling it again,
        /// or on a connection replaced by a newer one, does nothing.
        /// </summary>
        public void Dispose()
        {
            lock (RegistryLock)
            {
                if (disposed)
                    return;
                disposed = true;
                if (Owners[(int)kind] == this)
                {
                    Owners[(int)kind] = null;
                    Release();
                }
            }
        }

        // Throws unless this object still owns its kind's connector. Under RegistryLock.
        internal void CheckOwner()
        {
            if (disposed)
                throw new ObjectDisposedException(GetType().Name);
            if (Owners[(int)kind] != this)
                throw new ObjectDisposedException(GetType().Name,
                    "This " + GetType().Name + " was replaced by a newer one: the library keeps one connector of each kind.");
        }

        private string Run(string request, int timeoutMs, CancellationToken token)
        {
            TransactionGate.Wait(token);
            try
            {
                long cancelsBefore;
                lock (RegistryLock)
                {
                    CheckOwner();
                    cancelsBefore = QorPos.CancelCount;
                    using (var text = new WideText(request))
                    {
                        if (Send(text.Pointer, timeoutMs) != 0)
                            throw NativeMethods.LastError();
                    }
                    // The send export returns 0 also when the connector failed
                    // while sending; that failure is recorded by then.
                    if (NativeMethods.QOR_GetErrorCode() != 0)
                        throw NativeMethods.LastError();
                }
                string reply;
                QorPosException error;
                // Registered after the send: a token cancelled during the send
                // cancels at once here, not before the job has begun.
                using (token.Register(QorPos.Cancel))
                {
                    reply = WideText.Read(NativeMethods.QOR_WaitForResponse());
                    // Read on this thread, the one that waited: its outcome.
                    error = NativeMethods.LastError();
                }
                lock (RegistryLock)
                {
                    CheckOwner();
                }
                if (reply.Length > 0)
                    return reply;
                if (error.Code != 0)
                    throw error;
                // The library reports a cancel and a time-out alike: an empty
                // reply with code 0.
                token.ThrowIfCancellationRequested();
                if (QorPos.CancelCount != cancelsBefore)
                    throw new OperationCanceledException("The wait was cancelled");
                throw new QorPosTimeoutException();
            }
            finally
            {
                TransactionGate.Release();
            }
        }
    }
}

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
            return Transact(request, timeoutMs, null);
        }

        /// <summary>
        /// <see cref="Transact(string, int)"/> for a sale with a reference of the till's own (such as
        /// its receipt number) that the terminal echoes in its reply: only a reply containing it is
        /// this sale's. Another verified reply that arrives meanwhile, the late answer to an earlier
        /// sale, is kept for <see cref="TakeLateReplies"/> and the wait goes on.
        /// </summary>
        /// <param name="request">The request; it should carry the reference where the terminal echoes it.</param>
        /// <param name="timeoutMs">How long to wait for the reply's first byte, 1 or more milliseconds.</param>
        /// <param name="reference">The text the reply must contain, anywhere in it (so no reference
        /// may be part of another: "S-1" is found in the reply of "S-17"); null for none.</param>
        /// <exception cref="QorPosException">As for <see cref="Transact(string, int)"/>; also -10001
        /// for an empty reference or one with a character above U+00FF.</exception>
        public string Transact(string request, int timeoutMs, string reference)
        {
            WideText.Check(request, "request");
            CheckReference(reference);
            return Run(request, timeoutMs, reference, CancellationToken.None);
        }

        /// <summary>
        /// <see cref="Transact(string, int)"/> on a thread of its own. Cancelling the token ends the wait
        /// through the library's cancel (as <see cref="QorPos.Cancel"/> does) and ends the task
        /// as cancelled; so does <see cref="QorPos.Cancel"/>. The token's Cancel call returns
        /// once the library's job has ended.
        /// </summary>
        public Task<string> TransactAsync(string request, int timeoutMs,
                                          CancellationToken token = default(CancellationToken))
        {
            return TransactAsync(request, timeoutMs, null, token);
        }

        /// <summary>
        /// <see cref="Transact(string, int, string)"/> on a thread of its own, cancelled by the
        /// token as <see cref="TransactAsync(string, int, CancellationToken)"/> is.
        /// </summary>
        public Task<string> TransactAsync(string request, int timeoutMs, string reference,
                                          CancellationToken token = default(CancellationToken))
        {
            WideText.Check(request, "request");
            CheckReference(reference);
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
                    outcome.SetResult(Run(request, timeoutMs, reference, token));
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
        /// Takes every late answer the library kept, oldest first (none: an empty array): verified
        /// replies that came after their sale's wait had ended, or that lacked the reference of the
        /// sale then waiting. Each is given once, over both kinds of connection; the library keeps
        /// the last 16. A till looks here for the reference of a sale whose
        /// <see cref="LastOutcome"/> was <see cref="Outcome.Unknown"/>.
        /// </summary>
        public string[] TakeLateReplies()
        {
            lock (RegistryLock)
            {
                CheckOwner();
            }
            var replies = new System.Collections.Generic.List<string>();
            for (;;)
            {
                string reply = WideText.Read(NativeMethods.QOR_TakeLateReply());
                if (reply.Length == 0)
                    return replies.ToArray();
                replies.Add(reply);
            }
        }

        /// <summary>
        /// What became of the last request. Read on the thread that ran the transaction: a thread
        /// whose own send was refused reads <see cref="Outcome.NotSent"/> for it until the next
        /// transaction's outcome comes.
        /// </summary>
        /// <exception cref="QorPosException">The library could not answer (out of memory).</exception>
        public Outcome LastOutcome
        {
            get
            {
                lock (RegistryLock)
                {
                    CheckOwner();
                }
                int value = NativeMethods.QOR_GetLastOutcome();
                if (!Enum.IsDefined(typeof(Outcome), value))
                    throw new QorPosException(value, "The last outcome could not be read");
                return (Outcome)value;
            }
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

        private static void CheckReference(string reference)
        {
            if (reference != null)
                WideText.Check(reference, "reference");
        }

        // Whether the library takes the send's arguments. A reference is named
        // only then: the library keeps a reference for the next send when the
        // send is refused, and a sale without one must not inherit it.
        private static bool Sendable(string request, int timeoutMs)
        {
            if (request.Length == 0 || timeoutMs < 1)
                return false;
            foreach (char unit in request)
            {
                if (unit > '\u00FF')
                    return false;
            }
            return true;
        }

        private string Run(string request, int timeoutMs, string reference, CancellationToken token)
        {
            TransactionGate.Wait(token);
            try
            {
                long cancelsBefore;
                lock (RegistryLock)
                {
                    CheckOwner();
                    cancelsBefore = QorPos.CancelCount;
                    if (reference != null && Sendable(request, timeoutMs))
                        NativeMethods.CallWithText(NativeMethods.QOR_SetReplyReference, reference);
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

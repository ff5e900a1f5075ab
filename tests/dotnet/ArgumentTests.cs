using System;
using System.Collections.Generic;
using System.IO;
using NUnit.Framework;

namespace Qor.PosSdk.Tests
{
    // What the library refuses comes back as QorPosException with its code and
    // message; what no wide string can carry is stopped before the library.
    [TestFixture]
    public class ArgumentTests : BindingTest
    {
        private const string BadKey = "Key must be a valid value";
        private const string BadAddress = "IP address must be a valid value";
        private const string BadData = "The data or timeout has invalid value";

        private static IEnumerable<TestCaseData> RefusedConnections()
        {
            yield return Case(() => new IpConnection("127.0.0.1", ""), BadKey, "empty key");
            yield return Case(() => new IpConnection("127.0.0.1", "k\u20ACy"), BadKey, "key above U+00FF");
            yield return Case(() => new IpConnection("", Key), BadAddress, "empty address");
            yield return Case(() => new IpConnection("127.0.0.\u0131", Key), BadAddress, "address above U+00FF");
            yield return Case(() => new UsbConnection(""), BadKey, "usb empty key");
            // One code point above U+FFFF, not two units that each look small.
            yield return Case(() => new UsbConnection("\U0001F511"), BadKey, "usb key above U+FFFF");
            yield return Case(() => new UsbConnection("k\uD800"), BadKey, "usb key with a lone surrogate");
        }

        [TestCaseSource("RefusedConnections")]
        public void ConstructorsRaiseTheLibrarysRefusal(Func<IDisposable> make, string message)
        {
            var error = Assert.Throws<QorPosException>(() => Own(make()));
            Assert.AreEqual(ErrorCodes.InvalidValue, error.Code);
            Assert.AreEqual(message, error.Message);
        }

        private static IEnumerable<TestCaseData> RefusedCalls()
        {
            yield return Call(c => c.Transact("", 1000), BadData, "empty request");
            yield return Call(c => c.Transact("{}", 0), BadData, "zero time-out");
            yield return Call(c => c.Transact("{}", -5), BadData, "negative time-out");
            yield return Call(c => c.Transact("{\"amount\":\"10\u20AC\"}", 1000), BadData, "request above U+00FF");
            yield return Call(c => c.TransactAsync("", 1000).GetAwaiter().GetResult(), BadData, "async empty request");
            yield return Call(c => c.UpdateKey(""), BadKey, "update to an empty key");
            yield return Call(c => c.UpdateKey("\u0100"), BadKey, "update to key U+0100");
            yield return Call(c => c.UpdateAddress(""), BadAddress, "update to an empty address");
            yield return Call(c => c.UpdateAddress("\u0660.0.0.1"), BadAddress, "update to an address above U+00FF");
        }

        [TestCaseSource("RefusedCalls")]
        public void CallsRaiseTheLibrarysRefusal(Action<IpConnection> call, string message)
        {
            var terminal = Own(new IpConnection("127.0.0.1", Key));
            var error = Assert.Throws<QorPosException>(() => call(terminal));
            Assert.AreEqual(ErrorCodes.InvalidValue, error.Code);
            Assert.AreEqual(message, error.Message);
        }

        private static IEnumerable<TestCaseData> StoppedBeforeTheLibrary()
        {
            yield return Call(c => c.Transact(null, 1000), typeof(ArgumentNullException), "null request");
            yield return Call(c => c.TransactAsync(null, 1000), typeof(ArgumentNullException), "async null request");
            yield return Call(c => c.Transact("{}\0{}", 1000), typeof(ArgumentException), "NUL in request");
            yield return Call(c => c.UpdateKey(null), typeof(ArgumentNullException), "null key");
            yield return Call(c => c.UpdateAddress("127.0.0.1\0"), typeof(ArgumentException), "NUL in address");
            yield return Call(c => QorPos.SetLogDirectory(null), typeof(ArgumentNullException), "null directory");
            yield return Call(c => new IpConnection(null, Key), typeof(ArgumentNullException), "null address");
            yield return Call(c => new UsbConnection("k\0"), typeof(ArgumentException), "NUL in key");
        }

        [TestCaseSource("StoppedBeforeTheLibrary")]
        public void TextsNoWideStringCanCarryAreStoppedFirst(Action<IpConnection> call, Type expected)
        {
            var terminal = Own(new IpConnection("not-an-address", Key));
            var error = Assert.Catch(() => call(terminal));
            Assert.AreEqual(expected, error.GetType());
            // The connection was not touched: the library still has it.
            var sent = Assert.Throws<QorPosException>(() => terminal.Transact("{}", 1000));
            Assert.AreEqual(ErrorCodes.InvalidIpAddress, sent.Code);
        }

        [Test]
        public void LogDirectoryRefusals()
        {
            string file = Path.Combine(TemporaryDirectory(), "a-file");
            File.WriteAllText(file, "not a directory");
            Own(new IpConnection("127.0.0.1", Key));
            // A lone surrogate is no Unicode character: it must reach the
            // library as itself, not be replaced by something encodable.
            foreach (string path in new[] { file, "", Path.Combine(TemporaryDirectory(), "x\uDC00y") })
            {
                var error = Assert.Throws<QorPosException>(() => QorPos.SetLogDirectory(path), path);
                Assert.AreEqual(ErrorCodes.LogDirectory, error.Code);
                Assert.AreEqual("Invalid log directory path", error.Message);
            }
        }

        [Test]
        public void SetLogDirectoryWithoutAConnectionCreatesItAndRaisesNullConnector()
        {
            string path = Path.Combine(TemporaryDirectory(), "a", "b");
            var error = Assert.Throws<QorPosException>(() => QorPos.SetLogDirectory(path));
            Assert.AreEqual(ErrorCodes.NullConnector, error.Code);
            Assert.AreEqual("The PosUsbConnector or PosIpConnector object is NULL", error.Message);
            Assert.IsTrue(Directory.Exists(path));
        }

        private static TestCaseData Case(Func<IDisposable> make, string message, string name)
        {
            return new TestCaseData(make, message).SetName(name);
        }

        private static TestCaseData Call(Action<IpConnection> call, object expected, string name)
        {
            return new TestCaseData(call, expected).SetName(name);
        }
    }
}

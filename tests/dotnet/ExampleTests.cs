using System.Collections.Generic;
using System.IO;
using NUnit.Framework;

namespace Qor.PosSdk.Tests
{
    // The example program, compiled with mcs against QorPosSdk.dll, run as a
    // till program would run it: in a process of its own.
    [TestFixture]
    public class ExampleTests : BindingTest
    {
        [Test]
        public void TheExampleRunsATransactionOverIp()
        {
            StartSimulator();
            var example = Own(new ChildProcess(Setting("QOR_MONO"), new List<string> {
                Setting("QOR_DOTNET_EXAMPLE"), "ip", "127.0.0.1", Key, Sale, "10000" }));
            Assert.AreEqual(0, example.WaitForExit(60000), example.Log);
            StringAssert.StartsWith("{\"status\":\"APPROVED\"", example.Output);
        }

        // The simulator's USB mode plays a supported adapter on a
        // pseudo-terminal inside a private mount namespace (needs root).
        [Test]
        public void TheExampleRunsATransactionOverUsb()
        {
            var run = Own(new ChildProcess(Setting("QOR_TERMINAL_SIMULATOR"), new List<string> {
                "--usb", "--key", Key, "--", Setting("QOR_MONO"), Setting("QOR_DOTNET_EXAMPLE"),
                "usb", Key, "{\"type\":\"sale\",\"amount\":250000}", "10000" }));
            int status = run.WaitForExit(60000);
            if (status == 125)
                Assert.Ignore("the simulator cannot play a USB adapter here:\n" + run.Log);
            Assert.AreEqual(0, status, run.Log);
            StringAssert.StartsWith("{\"status\":\"DECLINED\"", run.Output);
        }

        // Mono loads the library by its soname, as installed without the
        // development files (QorPosSdk.dll.config): nothing else is on the path.
        [Test]
        public void TheLibraryIsFoundByItsSonameAlone()
        {
            string directory = TemporaryDirectory();
            string soname = Path.Combine(directory, "libQOR_POS_SDK_CORE.so.1");
            File.Copy(Setting("QOR_POS_SDK_LIBRARY"), soname);
            var example = Own(new ChildProcess(Setting("QOR_MONO"),
                new List<string> { Setting("QOR_DOTNET_EXAMPLE"), "ip", "not-an-address", Key, Sale },
                new Dictionary<string, string> { { "LD_LIBRARY_PATH", directory } }));
            Assert.AreEqual(1, example.WaitForExit(60000), example.Log);
            StringAssert.Contains("(error 7)", example.Log);
        }

        [Test]
        public void TheExampleReportsTheLibrarysError()
        {
            var example = Own(new ChildProcess(Setting("QOR_MONO"), new List<string> {
                Setting("QOR_DOTNET_EXAMPLE"), "ip", "not-an-address", Key, Sale }));
            Assert.AreEqual(1, example.WaitForExit(60000), example.Log);
            StringAssert.Contains("failed: Invalid IP address: not-an-address (error 7)", example.Log);
        }
    }
}

using System.IO;
using System.Text;
using NUnit.Framework;

namespace Qor.PosSdk.Tests
{
    // Texts in both directions, unit by unit: the request goes out one byte per
    // character and comes back inside the reply; a message comes back from the
    // library; a log directory name goes out as code points.
    [TestFixture]
    public class TextTests : BindingTest
    {
        private static string Latin1Upper()
        {
            var text = new StringBuilder();
            for (char c = '\u0080'; c <= '\u00FF'; c++)
                text.Append(c);
            return text.ToString();
        }

        [Test]
        public void ARequestWithU0080ToU00FFRoundTrips()
        {
            StartSimulator();
            var terminal = Own(new IpConnection("127.0.0.1", Key));
            string note = Latin1Upper();
            string reply = terminal.Transact("{\"note\":\"" + note + "\"}", 10000);
            // Signed over the same bytes the simulator checked, and echoed whole.
            StringAssert.StartsWith("{\"status\":\"APPROVED\",\"signature\":\"valid\"", reply);
            StringAssert.EndsWith("\"request\":\"{\\\"note\\\":\\\"" + note + "\\\"}\"}", reply);
        }

        [Test]
        public void AMessageWithU0080ToU00FFRoundTrips()
        {
            string address = "adresse-" + Latin1Upper();
            var terminal = Own(new IpConnection(address, Key));
            var error = Assert.Throws<QorPosException>(() => terminal.Transact("{}", 1000));
            Assert.AreEqual(ErrorCodes.InvalidIpAddress, error.Code);
            Assert.AreEqual("Invalid IP address: " + address, error.Message);
        }

        // A log directory may hold any character: one above U+FFFF must reach
        // the library as one code point to be written in UTF-8 as the same name.
        [Test]
        public void ALogDirectoryNameBeyondU00FFNamesTheDirectoryWritten()
        {
            StartSimulator();
            string directory = Path.Combine(TemporaryDirectory(), "journal-\u00E9-\u20AC-\U0001D11E");
            var terminal = Own(new IpConnection("127.0.0.1", Key));
            QorPos.SetLogDirectory(directory);
            terminal.Transact(Sale, 10000);
            QorPos.RemoveLogDirectory();
            string[] files = Directory.GetFiles(directory, "QOR-POS-LOG-*.txt");
            Assert.AreEqual(1, files.Length, string.Join(", ", Directory.GetFileSystemEntries(Path.GetDirectoryName(directory))));
            StringAssert.Contains(Sale, File.ReadAllText(files[0]));
        }
    }
}

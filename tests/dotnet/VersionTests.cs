using System;
using NUnit.Framework;

namespace Qor.PosSdk.Tests
{
    [TestFixture]
    public class VersionTests : BindingTest
    {
        [Test]
        public void VersionIsTheLibrarysVersion()
        {
            // CMake sets it only when the public header declares QOR_GetVersion.
            string expected = Environment.GetEnvironmentVariable("QOR_EXPECTED_VERSION");
            if (string.IsNullOrEmpty(expected))
                Assert.Ignore("the library has no QOR_GetVersion export");
            Assert.AreEqual(expected, QorPos.Version);
        }
    }
}

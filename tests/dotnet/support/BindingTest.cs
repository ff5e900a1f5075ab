using System;
using System.Collections.Generic;
using System.IO;
using NUnit.Framework;

namespace Qor.PosSdk.Tests
{
    // Base of every fixture: the paths CTest passes in, simulators started on
    // loopback, and connections that are disposed after each test so that the
    // library's process-wide connectors never leak into the next one. The
    // suite runs in a private network namespace: ports 9002 and 9005 are its own.
    public abstract class BindingTest
    {
        internal const string Key = "dotnet-test-key";
        internal const string Sale = "{\"type\":\"sale\",\"amount\":1250}";

        private readonly List<IDisposable> owned = new List<IDisposable>();
        private readonly List<string> directories = new List<string>();

        internal static string Setting(string name)
        {
            string value = Environment.GetEnvironmentVariable(name);
            if (string.IsNullOrEmpty(value))
                Assert.Ignore(name + " is not set (run the suite through CTest)");
            return value;
        }

        // Starts the simulator in IP mode with extra options and waits until it listens.
        internal ChildProcess StartSimulator(params string[] options)
        {
            var args = new List<string> { "--listen", "127.0.0.1", "--key", Key };
            args.AddRange(options);
            var simulator = Own(new ChildProcess(Setting("QOR_TERMINAL_SIMULATOR"), args));
            if (!simulator.WaitForLine("listening on", 20000))
                Assert.Fail("the simulator did not start:\n" + simulator.Log);
            return simulator;
        }

        internal T Own<T>(T item) where T : IDisposable
        {
            owned.Add(item);
            return item;
        }

        internal string TemporaryDirectory()
        {
            string path = Path.Combine(Path.GetTempPath(), "qor-dotnet-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(path);
            directories.Add(path);
            return path;
        }

        [TearDown]
        public void DisposeOwned()
        {
            // In reverse order of creation: connections before the simulators they talk to.
            for (int i = owned.Count - 1; i >= 0; i--)
                owned[i].Dispose();
            owned.Clear();
            foreach (string path in directories)
                Directory.Delete(path, true);
            directories.Clear();
        }
    }
}

using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Threading;

namespace Qor.PosSdk.Tests
{
    // qor-terminal-simulator (or any command) in a child process, its standard
    // output and error collected line by line.
    internal sealed class ChildProcess : IDisposable
    {
        private readonly Process process;
        private readonly List<string> lines = new List<string>();
        private readonly List<string> output = new List<string>();

        internal ChildProcess(string path, IEnumerable<string> args,
                              IDictionary<string, string> environment = null)
        {
            var start = new ProcessStartInfo(path, Quote(args))
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            if (environment != null)
            {
                foreach (var setting in environment)
                    start.EnvironmentVariables[setting.Key] = setting.Value;
            }
            process = new Process { StartInfo = start };
            process.OutputDataReceived += (sender, e) => Collect(e.Data, true);
            process.ErrorDataReceived += (sender, e) => Collect(e.Data, false);
            process.Start();
            process.BeginOutputReadLine();
            process.BeginErrorReadLine();
        }

        // Every line so far, standard output and error interleaved.
        internal string Log
        {
            get { lock (lines) return string.Join("\n", lines); }
        }

        // Standard output alone.
        internal string Output
        {
            get { lock (lines) return string.Join("\n", output); }
        }

        // Blocks until a line containing text has been seen.
        internal bool WaitForLine(string text, int timeoutMs)
        {
            return WaitForCount(text, 1, timeoutMs);
        }

        // Blocks until count lines containing text have been seen.
        internal bool WaitForCount(string text, int count, int timeoutMs)
        {
            var clock = Stopwatch.StartNew();
            lock (lines)
            {
                while (lines.FindAll(line => line.Contains(text)).Count < count)
                {
                    int left = timeoutMs - (int)clock.ElapsedMilliseconds;
                    if (left <= 0)
                        return false;
                    Monitor.Wait(lines, left);
                }
                return true;
            }
        }

        internal int Count(string text)
        {
            lock (lines) return lines.FindAll(line => line.Contains(text)).Count;
        }

        internal int WaitForExit(int timeoutMs)
        {
            if (!process.WaitForExit(timeoutMs))
                throw new TimeoutException("still running:\n" + Log);
            process.WaitForExit(); // the output readers have finished too
            return process.ExitCode;
        }

        public void Dispose()
        {
            try
            {
                if (!process.HasExited)
                    process.Kill();
                process.WaitForExit(10000);
            }
            catch (InvalidOperationException)
            {
                // Ended between the check and the kill.
            }
            process.Dispose();
        }

        private void Collect(string line, bool standardOutput)
        {
            if (line == null)
                return;
            lock (lines)
            {
                lines.Add(line);
                if (standardOutput)
                    output.Add(line);
                Monitor.PulseAll(lines);
            }
        }

        private static string Quote(IEnumerable<string> args)
        {
            var quoted = new List<string>();
            foreach (string arg in args)
                quoted.Add("\"" + arg.Replace("\\", "\\\\").Replace("\"", "\\\"") + "\"");
            return string.Join(" ", quoted.ToArray());
        }
    }
}

// The libraries' threads that call into managed code, and the end of a process on mono that
// still has some.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Threading;

namespace Norvex
{
    /// <summary>The libraries' own threads that have called into managed code.  Call
    /// <see cref="Adopt"/> first in every callback the libraries call (the idiomatic layer's
    /// callbacks do).</summary>
    /// <remarks>A library thread that calls a delegate becomes known to the runtime.  Mono, when
    /// the process exits, stops every thread it knows and waits for each to end; a library thread
    /// waiting inside the library never does (TALMOR keeps a card's delivery thread, idle, until
    /// the library unloads, which comes after that wait), so the process would never end.  Where
    /// such a thread is still alive when the process exits, on mono outside Windows, the process
    /// ends once the ProcessExit handlers registered before this one have run, with its exit code;
    /// every acquisition and stream of the idiomatic layer has been ended by then.  .NET on
    /// Windows does not wait for such threads.</remarks>
    public static class LibraryThreads
    {
        private static readonly object gate_ = new object();
        private static readonly List<Thread> adopted_ = new List<Thread>();
        private static readonly bool mono_ = Type.GetType("Mono.Runtime") != null;
        [ThreadStatic] private static bool adoptedHere_;

        /// <summary>Notes the calling library thread, once: the process ends at exit although it
        /// waits inside the library.</summary>
        public static void Adopt()
        {
            if (adoptedHere_)
                return;
            adoptedHere_ = true;
            var thread = Thread.CurrentThread;
            thread.IsBackground = true;
            lock (gate_)
            {
                if (adopted_.Count == 0)
                    AppDomain.CurrentDomain.ProcessExit += delegate { EndIfStillHeld(); };
                adopted_.RemoveAll(t => !t.IsAlive);
                adopted_.Add(thread);
            }
        }

        [DllImport("libc", EntryPoint = "_exit")]
        private static extern void ExitNow(int code);

        private static void EndIfStillHeld()
        {
            if (!mono_ || Native.Windows)
                return;
            lock (gate_)
            {
                if (!adopted_.Exists(t => t.IsAlive))
                    return;
            }
            Console.Out.Flush();
            Console.Error.Flush();
            ExitNow(Environment.ExitCode);
        }
    }
}

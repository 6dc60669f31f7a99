// What the idiomatic layers of both libraries share: modules and boards that end what they
// started (Owner), the bounded hand-over of blocks from a library thread to the enumerating thread,
// the cutting of a stream into whole scans, and the acquisitions still running at exit.
using System;
using System.Collections.Generic;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using System.Threading;

namespace Norvex
{
    /// <summary>A module or a board: Dispose() ends every acquisition or stream it started,
    /// newest first, and then throws the first exception one of them threw; after it the
    /// object refuses calls (ObjectDisposedException).</summary>
    public abstract class Owner : IDisposable
    {
        private readonly List<IDisposable> started_ = new List<IDisposable>();
        private bool closed_;

        internal Owner()
        {
        }

        internal T Start<T>(T thing) where T : IDisposable
        {
            lock (started_)
                started_.Add(thing);
            return thing;
        }

        internal void Forget(IDisposable thing)
        {
            lock (started_)
                started_.Remove(thing);
        }

        internal void CheckOpen()
        {
            if (closed_)
                throw new ObjectDisposedException(ToString());
        }

        /// <summary>Ends what this object started, newest first, also when one of them throws;
        /// the first exception is thrown once all have ended.</summary>
        public void Dispose()
        {
            closed_ = true;
            Exception first = null;
            while (true)
            {
                IDisposable thing;
                lock (started_)
                {
                    if (started_.Count == 0)
                        break;
                    thing = started_[started_.Count - 1];
                    started_.RemoveAt(started_.Count - 1);
                }
                try
                {
                    thing.Dispose();
                }
                catch (Exception e) // end the others all the same
                {
                    first = first ?? e;
                }
            }
            if (first != null)
                ExceptionDispatchInfo.Capture(first).Throw();
        }
    }

    /// <summary>Blocks a library thread puts and the enumerating thread takes, in order, up to a
    /// limit of bytes waiting.  A block that does not fit is refused and ends the hand-over with
    /// an AcquisitionOverflowException, which the taker gets after the blocks before it; an
    /// exception of the library thread (Fail) reaches the taker the same way.</summary>
    internal sealed class HandOver<T>
    {
        // Enough for about a second of a module at the USB 2.0 high-speed rate.
        public const long DefaultLimit = 64L << 20;

        private readonly object gate_ = new object();
        private readonly Queue<T[]> blocks_ = new Queue<T[]>();
        private readonly long limit_;
        private long bytes_;
        private Exception error_;
        private bool ended_;

        public HandOver(long limit)
        {
            limit_ = limit;
        }

        // Queues a block; false when it was refused.  Never blocks the library's thread.
        public bool Put(T[] block)
        {
            long size = Buffer.ByteLength(block);
            lock (gate_)
            {
                if (error_ != null || ended_)
                    return false;
                if (blocks_.Count > 0 && bytes_ + size > limit_)
                {
                    error_ = new AcquisitionOverflowException(bytes_ + size, limit_);
                    Monitor.PulseAll(gate_);
                    return false;
                }
                blocks_.Enqueue(block);
                bytes_ += size;
                Monitor.PulseAll(gate_);
                return true;
            }
        }

        // Ends the hand-over with an exception (the first one counts).
        public void Fail(Exception error)
        {
            lock (gate_)
            {
                error_ = error_ ?? error;
                Monitor.PulseAll(gate_);
            }
        }

        // No block follows.
        public void End()
        {
            lock (gate_)
            {
                ended_ = true;
                Monitor.PulseAll(gate_);
            }
        }

        // The next block; null once the hand-over has ended and every block was taken.  Throws
        // the hand-over's exception after the blocks queued before it, and TimeoutException
        // when nothing came within the timeout (null: no limit).
        public T[] Take(TimeSpan? timeout)
        {
            var deadline = timeout.HasValue ? DateTime.UtcNow + timeout.Value : DateTime.MaxValue;
            lock (gate_)
            {
                while (blocks_.Count == 0 && error_ == null && !ended_)
                {
                    if (!timeout.HasValue)
                    {
                        Monitor.Wait(gate_);
                        continue;
                    }
                    var left = deadline - DateTime.UtcNow;
                    if (left <= TimeSpan.Zero)
                        throw new TimeoutException("no data within " + timeout.Value.TotalSeconds + " s");
                    Monitor.Wait(gate_, left);
                }
                if (blocks_.Count > 0)
                {
                    var block = blocks_.Dequeue();
                    bytes_ -= Buffer.ByteLength(block);
                    return block;
                }
                if (error_ != null)
                    ExceptionDispatchInfo.Capture(error_).Throw();
                return null;
            }
        }
    }

    /// <summary>Cuts a stream of items (bytes, samples) delivered in blocks of any length into
    /// whole scans of a width: what a block leaves over is kept for the next one.</summary>
    internal sealed class ScanCutter<T>
    {
        private readonly int width_;
        private T[] carry_ = new T[0];

        public ScanCutter(int width)
        {
            width_ = width;
        }

        public int LeftOver
        {
            get { return carry_.Length; }
        }

        // The whole scans the stream holds now, as a flat array of items.
        public T[] Push(T[] block)
        {
            var all = block;
            if (carry_.Length > 0)
            {
                all = new T[carry_.Length + block.Length];
                Array.Copy(carry_, all, carry_.Length);
                Array.Copy(block, 0, all, carry_.Length, block.Length);
            }
            int whole = all.Length - all.Length % width_;
            carry_ = new T[all.Length - whole];
            Array.Copy(all, whole, carry_, 0, carry_.Length);
            if (whole == all.Length)
                return all;
            var scans = new T[whole];
            Array.Copy(all, scans, whole);
            return scans;
        }
    }

    internal static class Samples
    {
        // A copy of count samples of the library's memory, which is valid only during its call.
        public static T[] Copy<T>(IntPtr source, int count)
        {
            var samples = new T[count];
            if (count == 0)
                return samples;
            var bytes = new byte[Buffer.ByteLength(samples)];
            Marshal.Copy(source, bytes, 0, bytes.Length);
            Buffer.BlockCopy(bytes, 0, samples, 0, bytes.Length);
            return samples;
        }
    }

    /// <summary>Acquisitions still running: the library holds their callbacks, so they stay
    /// reachable until they are ended, and they are ended when the process exits.</summary>
    internal static class Running
    {
        private static readonly HashSet<IDisposable> running_ = new HashSet<IDisposable>();

        static Running()
        {
            AppDomain.CurrentDomain.ProcessExit += delegate { EndAll(); };
        }

        public static void Add(IDisposable acquisition)
        {
            lock (running_)
                running_.Add(acquisition);
        }

        public static void Remove(IDisposable acquisition)
        {
            lock (running_)
                running_.Remove(acquisition);
        }

        private static void EndAll()
        {
            List<IDisposable> all;
            lock (running_)
                all = new List<IDisposable>(running_);
            foreach (var acquisition in all)
            {
                try
                {
                    acquisition.Dispose();
                }
                catch (Exception)
                {
                    // The process is going: nothing is left to tell.
                }
            }
        }
    }
}

// NORVEX PCI and PCI Express cards (the TALMOR library), the idiomatic layer: boards that end
// the streams they started, immediate reads, outputs, and a sequencer's stream as an
// enumerable of sample arrays.
using System;
using System.Collections;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;

namespace Norvex
{
    /// <summary>A card the library found when it loaded, as TalmorBoard.List() gives it.</summary>
    public sealed class TalmorBoardInfo
    {
        /// <summary>Its board index.</summary>
        public ulong Index { get; internal set; }

        /// <summary>Its PCI device ID (0xC0E8, ...).</summary>
        public uint DeviceId { get; internal set; }

        /// <summary>The board finder's name of its card type, or null without the board
        /// finder's list.</summary>
        public string Name { get; internal set; }
    }

    /// <summary>One card, by its board index.  Dispose() ends every stream it started, newest
    /// first.  Every failure throws a <see cref="TalmorException"/>.</summary>
    public sealed class TalmorBoard : Owner
    {
        // An immediate scan: two sequencers of eight channels.
        private const int Slots = 16;

        /// <summary>The board index.</summary>
        public ulong Index { get; private set; }

        /// <summary>What the card is.</summary>
        public TalmorBoardInfo Info { get; private set; }

        private TalmorBoard(ulong index)
        {
            Index = index;
            Info = InfoOf(index);
        }

        /// <summary>The cards the library found when it loaded.</summary>
        public static IList<TalmorBoardInfo> List()
        {
            var found = new List<TalmorBoardInfo>();
            for (long board = 0; board <= Talmor.BRD_GetHighestBoardIndex(); ++board)
                found.Add(InfoOf((ulong)board));
            return found;
        }

        /// <summary>Opens a card by its board index.</summary>
        public static TalmorBoard Open(ulong index = 0)
        {
            return new TalmorBoard(index);
        }

        private static TalmorBoardInfo InfoOf(ulong index)
        {
            uint deviceId = 0, length = 0;
            Talmor.Check(Talmor.BRD_GetDeviceID(index, ref deviceId), "BRD_GetDeviceID");
            var name = new StringBuilder(256);
            uint r = Talmor.BRD_GetNameA(index, (uint)name.Capacity, name, ref length);
            if (r != 0 && r != Talmor.TALMOR_ERROR_BAD_NET_NAME) // 67: no board list on this machine
                throw new TalmorException(r, "BRD_GetNameA");
            return new TalmorBoardInfo { Index = index, DeviceId = deviceId, Name = r == 0 ? name.ToString() : null };
        }

        /// <summary>"TALMOR board 0: C0E8".</summary>
        public override string ToString()
        {
            return "TALMOR board " + Index + ": " + Info.DeviceId.ToString("X4");
        }

        private static uint Channel(uint? channel)
        {
            return channel ?? Talmor.TALMOR_ALL_CHANNELS;
        }

        // --- analog input set-up -------------------------------------------------------------

        /// <summary>The input range of a channel (null: all eight): a code 0-5, 7, or its range
        /// name.</summary>
        public void SetRange(uint sequencer, uint? channel, uint code)
        {
            CheckOpen();
            Talmor.Check(Talmor.ADC_SetRange1(Index, sequencer, Channel(channel), code), "ADC_SetRange1");
        }

        /// <summary>Sets the conversion rate (0 stops the clock); returns the rate the card runs
        /// at.</summary>
        public double SetRate(uint sequencer, double hz)
        {
            CheckOpen();
            Talmor.Check(Talmor.ADC_SetRate(Index, sequencer, hz), "ADC_SetRate");
            return Rate(sequencer);
        }

        /// <summary>The conversion rate the card is set to.</summary>
        public double Rate(uint sequencer)
        {
            CheckOpen();
            double hz = 0;
            Talmor.Check(Talmor.ADC_GetRate(Index, sequencer, ref hz), "ADC_GetRate");
            return hz;
        }

        /// <summary>How many channels (null: all) a scan covers; channel pairs with differential
        /// inputs.</summary>
        public void SetChannelCount(uint sequencer, uint? count)
        {
            CheckOpen();
            Talmor.Check(Talmor.ADC_SetChannelCount(Index, sequencer, Channel(count)), "ADC_SetChannelCount");
        }

        /// <summary>Differential or single-ended inputs, on both sequencers.</summary>
        public void SetDifferential(bool differential)
        {
            CheckOpen();
            Talmor.Check(Talmor.ADC_SetDifferential(Index, differential ? 1u : 0u), "ADC_SetDifferential");
        }

        // --- immediate reads and outputs -----------------------------------------------------

        /// <summary>One immediate scan of every channel of both sequencers in volts: element
        /// s x 8 + c is sequencer s, channel c (NaN where it has no value).  <paramref name="range"/>:
        /// all channels in that range (null keeps each channel's).</summary>
        public double[] ReadScan(uint? range = null)
        {
            CheckOpen();
            var volts = new double[Slots];
            Talmor.Check(Talmor.ADC_GetImmediateScanV(Index, volts, range ?? Talmor.TALMOR_KEEP_RANGE),
                         "ADC_GetImmediateScanV");
            return volts;
        }

        /// <summary>One channel of an immediate scan, in volts (NaN when it has no value).</summary>
        public double Read(uint sequencer, uint channel, uint? range = null)
        {
            CheckOpen();
            double volts = 0;
            Talmor.Check(Talmor.ADC_GetImmediateV(Index, sequencer, ref volts, channel, range ?? Talmor.TALMOR_KEEP_RANGE),
                         "ADC_GetImmediateV");
            return volts;
        }

        /// <summary>The output range of a channel (null: all four): a code 0-4 or its range
        /// name.</summary>
        public void DacRange(uint? channel, uint code)
        {
            CheckOpen();
            Talmor.Check(Talmor.DAC_SetRange1(Index, Channel(channel), code), "DAC_SetRange1");
        }

        /// <summary>Writes volts in the range last set for the channel (null: all
        /// channels).</summary>
        public void DacWrite(uint? channel, double volts)
        {
            CheckOpen();
            Talmor.Check(Talmor.DAC_OutputV(Index, Channel(channel), volts), "DAC_OutputV");
        }

        // --- streams -------------------------------------------------------------------------

        /// <summary>Streams a sequencer: <paramref name="channels"/> a scan (channel pairs with
        /// differential inputs), at <paramref name="rate"/> conversions a second (null: the rate
        /// set), all channels in <paramref name="range"/> (null: as set), single-ended or
        /// <paramref name="differential"/> inputs (both sequencers; null: as set).  The samples
        /// are of the kind T names: double (volts, NaN where a sample has no value), short (the
        /// counts) or uint (the card's raw samples).  With <paramref name="scans"/> the stream
        /// ends by itself after that many scans; else it runs until Dispose().  At most
        /// <paramref name="queueBytes"/> wait for the enumerating thread.</summary>
        public TalmorStream<T> Stream<T>(uint channels = 8, double? rate = null, uint? range = null,
                                         bool? differential = false, uint? scans = null, uint sequencer = 0,
                                         long queueBytes = HandOver<byte>.DefaultLimit)
        {
            CheckOpen();
            if (differential.HasValue)
                SetDifferential(differential.Value);
            SetChannelCount(sequencer, channels);
            if (range.HasValue)
                SetRange(sequencer, null, range.Value);
            double achieved = rate.HasValue ? SetRate(sequencer, rate.Value) : Rate(sequencer);
            return Start(new TalmorStream<T>(this, sequencer, channels, achieved, scans, queueBytes));
        }
    }

    /// <summary>A sequencer's stream: an enumerable of arrays of whole scans, each a flat array
    /// of samples (scan s, channel c at s x Channels + c), in the order the card converted
    /// them.  Dispose() ends it; the chunks the library already took are delivered
    /// first.</summary>
    /// <remarks>The library calls back on its callback thread, which only copies each chunk (the
    /// library's, valid only during the call) and queues it: no application code runs there.
    /// The thread that enumerates takes the chunks in order; a failure on the callback thread
    /// and an overflow of the queue reach it as its exception after the chunks queued before
    /// it.</remarks>
    public sealed class TalmorStream<T> : IEnumerable<T[]>, IDisposable
    {
        private readonly TalmorBoard board_;
        private readonly HandOver<T> handOver_;
        private readonly ScanCutter<T> cutter_;
        private readonly Delegate callback_; // kept while the library may call it
        private readonly object endGate_ = new object();
        private readonly uint? scansWanted_;
        private long delivered_;
        private bool ended_;

        internal TalmorStream(TalmorBoard board, uint sequencer, uint channels, double rate, uint? scans,
                              long queueBytes)
        {
            uint kind;
            if (typeof(T) == typeof(double))
            {
                kind = Talmor.TALMOR_CALLBACK_VOLTS;
                callback_ = new Talmor.TPCallbackProcSV((b, s, count, data, status, stamps) => Take(data, count));
            }
            else if (typeof(T) == typeof(short))
            {
                kind = Talmor.TALMOR_CALLBACK_COUNTS;
                callback_ = new Talmor.TPCallbackProcSCounts((b, s, count, data, status, stamps) => Take(data, count));
            }
            else if (typeof(T) == typeof(uint))
            {
                kind = Talmor.TALMOR_CALLBACK_RAW;
                callback_ = new Talmor.TPCallbackProcSRaw((b, s, count, raw) => Take(raw, count));
            }
            else
            {
                throw new ArgumentException("a stream's samples are double (volts), short (counts) or uint (raw)");
            }
            board_ = board;
            Sequencer = sequencer;
            Channels = (int)channels;
            Rate = rate;
            scansWanted_ = scans;
            handOver_ = new HandOver<T>(queueBytes);
            cutter_ = new ScanCutter<T>(Channels);
            Running.Add(this);
            try
            {
                Talmor.Check(Talmor.ADC_SetCallback(board.Index, sequencer, kind,
                                                  Marshal.GetFunctionPointerForDelegate(callback_)),
                           "ADC_SetCallback");
                if (scans.HasValue)
                    Talmor.Check(Talmor.ADC_AcquireBlock(board.Index, sequencer, scans.Value * channels), "ADC_AcquireBlock");
                else
                    Talmor.Check(Talmor.ADC_AcquireStream(board.Index, sequencer), "ADC_AcquireStream");
            }
            catch
            {
                ended_ = true;
                Uninstall();
                Running.Remove(this);
                throw;
            }
        }

        /// <summary>The sequencer streamed.</summary>
        public uint Sequencer { get; private set; }

        /// <summary>The samples of a scan.</summary>
        public int Channels { get; private set; }

        /// <summary>The conversion rate the card runs at.</summary>
        public double Rate { get; private set; }

        /// <summary>How long an enumeration waits for data before it throws TimeoutException
        /// (null, the default: no limit).</summary>
        public TimeSpan? Timeout { get; set; }

        // Runs on the library's callback thread: copies the chunk and queues it; any failure
        // reaches the enumerating thread.
        private void Take(IntPtr data, uint count)
        {
            try
            {
                LibraryThreads.Adopt();
                handOver_.Put(Samples.Copy<T>(data, (int)count));
            }
            catch (Exception e) // never into the library's thread
            {
                handOver_.Fail(e);
            }
        }

        /// <summary>The blocks of whole scans, in order, until the stream has ended (with a
        /// number of scans: exactly that many) and every chunk was taken.</summary>
        public IEnumerator<T[]> GetEnumerator()
        {
            while (!scansWanted_.HasValue || delivered_ < scansWanted_.Value)
            {
                var data = handOver_.Take(Timeout);
                if (data == null)
                    yield break;
                var samples = cutter_.Push(data);
                long scans = samples.Length / Channels;
                if (scans == 0)
                    continue;
                if (scansWanted_.HasValue && delivered_ + scans > scansWanted_.Value)
                {
                    scans = scansWanted_.Value - delivered_;
                    Array.Resize(ref samples, (int)scans * Channels);
                }
                delivered_ += scans;
                yield return samples;
            }
        }

        IEnumerator IEnumerable.GetEnumerator()
        {
            return GetEnumerator();
        }

        // The sequencer keeps its callback for the next stream: this one goes with the stream.
        private void Uninstall()
        {
            Talmor.ADC_SetCallback(board_.Index, Sequencer, Talmor.TALMOR_CALLBACK_NONE, IntPtr.Zero);
        }

        /// <summary>Ends the stream: the chunks the library already took are delivered
        /// first.</summary>
        public void Dispose()
        {
            lock (endGate_)
            {
                if (ended_)
                    return;
                ended_ = true;
            }
            try
            {
                uint r = Talmor.ADC_AcquireEnd(board_.Index, Sequencer);
                if (r != 0 && r != Talmor.TALMOR_ERROR_NOT_READY)
                    throw new TalmorException(r, "ADC_AcquireEnd");
            }
            finally
            {
                handOver_.End();
                Uninstall();
                Running.Remove(this);
                board_.Forget(this);
            }
        }
    }
}

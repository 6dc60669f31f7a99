// NORVEX USB modules (the KORIX library), the idiomatic layer: modules that end what they
// started, scans, and the continuous acquisition as an enumerable of sample arrays.
using System;
using System.Collections;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Norvex
{
    /// <summary>A module attached to the computer, as KorixModule.List() finds it.</summary>
    public sealed class KorixModuleInfo
    {
        /// <summary>Its slot in the library's device table (0 to 31).</summary>
        public uint Index { get; internal set; }

        /// <summary>Its USB product ID (0x8040, ...).</summary>
        public uint ProductId { get; internal set; }

        /// <summary>Its product name ("NORVEX USB-8040").</summary>
        public string Name { get; internal set; }

        /// <summary>Its 64-bit serial number, or null when its EEPROM holds none.</summary>
        public ulong? SerialNumber { get; internal set; }

        /// <summary>Its digital ports (bytes).</summary>
        public uint DigitalBytes { get; internal set; }

        /// <summary>Its counter blocks.</summary>
        public uint Counters { get; internal set; }

        /// <summary>Whether its analog inputs are scanned through a multiplexer (it has an ADC
        /// configuration block of at least 20 bytes).</summary>
        public bool ScanningAdc { get; internal set; }
    }

    /// <summary>One module, by its slot in the library's device table.  Dispose() ends every
    /// acquisition it started, newest first; the module stays in the library's table.  Every
    /// failure throws a <see cref="KorixException"/>.</summary>
    public sealed class KorixModule : Owner
    {
        // Where the scan limits and the oversample count sit in the ADC configuration block.
        private const int FirstLast = 18;
        private const int OversampleByte = 19;
        private const int HighLimits = 20;
        // The longest block a module has, and the most channels a scan can address.
        private const int ConfigRoom = 32;
        private const int MaxChannels = 256;

        /// <summary>The module's slot.</summary>
        public uint Index { get; private set; }

        /// <summary>What the module is.</summary>
        public KorixModuleInfo Info { get; private set; }

        private KorixModule(uint index)
        {
            Index = index;
            Info = InfoOf(index);
        }

        /// <summary>The modules attached now (new ones are discovered).</summary>
        public static IList<KorixModuleInfo> List()
        {
            uint mask = Korix.GetDevices();
            var found = new List<KorixModuleInfo>();
            for (uint slot = 0; slot < Korix.KORIX_MAX_DEVICES; ++slot)
                if ((mask >> (int)slot & 1) != 0)
                    found.Add(InfoOf(slot));
            return found;
        }

        /// <summary>Opens a module by its index: a slot, or KORIX_siFirst (the default: the first
        /// attached module) or KORIX_siOnly.</summary>
        public static KorixModule Open(uint index = Korix.KORIX_siFirst)
        {
            return new KorixModule(IndexOrThrow(Korix.ResolveDeviceIndex(index), "ResolveDeviceIndex"));
        }

        /// <summary>Opens the module with this serial number.</summary>
        public static KorixModule OpenBySerialNumber(ulong serialNumber)
        {
            Korix.GetDevices();
            return new KorixModule(IndexOrThrow(Korix.GetDeviceBySerialNumber(serialNumber), "GetDeviceBySerialNumber"));
        }

        // A function that returns a device index: the index, or the reason as an exception.
        private static uint IndexOrThrow(uint index, string function)
        {
            if (index != Korix.KORIX_INVALID_INDEX)
                return index;
            uint code = Korix.LastError();
            throw new KorixException(code != 0 ? code : Korix.KORIX_ERROR_FILE_NOT_FOUND, function);
        }

        private static KorixModuleInfo InfoOf(uint index)
        {
            uint pid = 0, size = 255, dio = 0, counters = 0;
            var name = new StringBuilder(256);
            Korix.Check(Korix.QueryDeviceInfo(index, ref pid, ref size, name, ref dio, ref counters), "QueryDeviceInfo");
            ulong serial = 0;
            uint r = Korix.GetDeviceSerialNumber(index, ref serial);
            if (r != 0 && r != Korix.KORIX_ERROR_NOT_SUPPORTED)
                throw new KorixException(r, "GetDeviceSerialNumber");
            // A room of 0 asks for the block's length alone (122 with the length).
            uint block = 0;
            Korix.ADC_GetConfig(index, null, ref block);
            return new KorixModuleInfo {
                Index = index, ProductId = pid, Name = name.ToString(),
                SerialNumber = r == 0 ? serial : (ulong?)null, DigitalBytes = dio, Counters = counters,
                ScanningAdc = block >= 20,
            };
        }

        /// <summary>"KORIX module 0: 8040 NORVEX USB-8040".</summary>
        public override string ToString()
        {
            return "KORIX module " + Index + ": " + Info.ProductId.ToString("X4") + " " + Info.Name;
        }

        // --- the ADC configuration block and scans ----------------------------------------

        /// <summary>The module's ADC configuration block.</summary>
        public byte[] AdcConfig()
        {
            CheckOpen();
            var block = new byte[ConfigRoom];
            uint size = ConfigRoom;
            Korix.Check(Korix.ADC_GetConfig(Index, block, ref size), "ADC_GetConfig");
            Array.Resize(ref block, (int)Math.Min(size, ConfigRoom));
            return block;
        }

        /// <summary>Writes the module's ADC configuration block.</summary>
        public void SetAdcConfig(byte[] block)
        {
            CheckOpen();
            uint size = (uint)block.Length;
            Korix.Check(Korix.ADC_SetConfig(Index, (byte[])block.Clone(), ref size), "ADC_SetConfig");
        }

        /// <summary>Sets every channel group's range code (0 to 7, see VoltsOfCounts).</summary>
        public void SetRanges(byte code)
        {
            CheckOpen();
            var codes = new byte[16];
            for (int i = 0; i < codes.Length; ++i)
                codes[i] = code;
            Korix.Check(Korix.ADC_RangeAll(Index, codes, 0), "ADC_RangeAll");
        }

        /// <summary>Sets the first and last channel of a scan.</summary>
        public void SetScanLimits(uint first, uint last)
        {
            CheckOpen();
            Korix.Check(Korix.ADC_SetScanLimits(Index, first, last), "ADC_SetScanLimits");
        }

        /// <summary>Sets how many extra samples a scan takes of each channel.</summary>
        public void SetOversample(byte oversample)
        {
            CheckOpen();
            Korix.Check(Korix.ADC_SetOversample(Index, oversample), "ADC_SetOversample");
        }

        // The first and last channel of a block's scan.
        internal static void ScanLimits(byte[] block, out int first, out int last)
        {
            if (block.Length < 20)
            {
                first = 0; // the 8180's two channels
                last = block.Length - 1;
                return;
            }
            first = block[FirstLast] & 0x0F;
            last = block[FirstLast] >> 4;
            if (block.Length > HighLimits)
            {
                first += (block[HighLimits] & 0x0F) << 4;
                last += block[HighLimits] & 0xF0;
            }
        }

        /// <summary>One scan, started now: the volts of the channels first..last of the module's
        /// block, averaged over the oversamples (every input of a module without a
        /// block).</summary>
        public double[] Scan()
        {
            CheckOpen();
            var volts = new double[MaxChannels];
            for (int i = 0; i < volts.Length; ++i)
                volts[i] = double.NaN;
            var block = new byte[ConfigRoom];
            uint size = ConfigRoom;
            uint r = Korix.ADC_GetConfig(Index, block, ref size);
            if (r != 0 && r != Korix.KORIX_ERROR_NO_CAPABILITY) // 1349: inputs read at once, no block
                throw new KorixException(r, "ADC_GetConfig");
            Korix.Check(Korix.ADC_GetScanV(Index, volts), "ADC_GetScanV");
            int first = 0, last = Array.FindIndex(volts, double.IsNaN) - 1;
            if (r == 0)
            {
                Array.Resize(ref block, (int)size);
                ScanLimits(block, out first, out last);
            }
            var scan = new double[last - first + 1];
            Array.Copy(volts, first, scan, 0, scan.Length);
            return scan;
        }

        /// <summary>The volts of a count in a range code: 0: 0 to 10 V, 1: -10 to +10 V, 2: 0 to
        /// 5 V, 3: -5 to +5 V, 4: 0 to 2 V, 5: -2 to +2 V, 6: 0 to 1 V, 7: -1 to +1 V (the span
        /// is doubled while bit 1 is clear and multiplied by five while bit 2 is clear; bit 0 is
        /// bipolar).</summary>
        public static double VoltsOfCounts(ushort count, int rangeCode)
        {
            double span = ((rangeCode & 2) != 0 ? 1.0 : 2.0) * ((rangeCode & 4) != 0 ? 1.0 : 5.0);
            if ((rangeCode & 1) != 0)
                return count * (2.0 * span / 65536.0) - span;
            return count * (span / 65536.0);
        }

        // --- continuous acquisition --------------------------------------------------------

        /// <summary>Starts a continuous acquisition of the channels first..last (null: the
        /// block's scan limits), one sample per channel a scan, paced by the module's counters at
        /// <paramref name="rate"/> samples a second (null: as the block says), every channel in
        /// <paramref name="range"/> (null: as set).  Enumerate it for arrays of whole scans of
        /// raw counts.  The library's buffers are <paramref name="bufferBytes"/> (a multiple of
        /// 512); at most <paramref name="queueBytes"/> wait for the enumerating thread, beyond
        /// which the enumeration throws <see cref="AcquisitionOverflowException"/>.</summary>
        public KorixAcquisition Continuous(int? first = null, int? last = null, double? rate = null,
                                           byte? range = null, uint bufferBytes = 256 * 1024,
                                           uint buffers = 4, long queueBytes = HandOver<byte>.DefaultLimit)
        {
            CheckOpen();
            if (range.HasValue)
                SetRanges(range.Value);
            var block = AdcConfig();
            if (block.Length >= 20)
            {
                int oldFirst, oldLast;
                ScanLimits(block, out oldFirst, out oldLast);
                int from = first ?? oldFirst;
                int to = last ?? Math.Max(oldLast, from);
                if (first.HasValue || last.HasValue)
                    SetScanLimits((uint)from, (uint)to);
                SetOversample(0); // a scan of an acquisition: one sample per channel
                block = AdcConfig();
            }
            return Start(new KorixAcquisition(this, block, rate, bufferBytes, buffers, queueBytes));
        }
    }

    /// <summary>A continuous acquisition: an enumerable of arrays of whole scans, each a flat
    /// array of raw 16-bit counts (scan s, channel c at s x Width + c), in the order the module
    /// sampled them.  Dispose() ends it; the blocks delivered before are kept.</summary>
    /// <remarks>The library calls back on its delivery thread, which only copies each buffer
    /// (the library's, valid only during the call) and queues it: no application code runs
    /// there.  The thread that enumerates (one at a time; another enumeration goes on where
    /// the last stopped) takes the blocks in order.  A failure on the delivery thread, and an
    /// overflow of the queue, reach the enumerating thread as its exception after the blocks
    /// queued before it; an acquisition the library ended by itself (the module removed)
    /// throws its transfer error once its blocks are taken.</remarks>
    public sealed class KorixAcquisition : IEnumerable<ushort[]>, IDisposable
    {
        private readonly KorixModule module_;
        private readonly HandOver<byte> handOver_;
        private readonly ScanCutter<byte> cutter_;
        private readonly Korix.PContCallback callback_;
        private readonly object endGate_ = new object();
        private readonly int? rangeCode_;
        private long droppedBytes_;
        private bool ended_;

        internal KorixAcquisition(KorixModule module, byte[] block, double? rate, uint bufferBytes, uint buffers,
                                  long queueBytes)
        {
            module_ = module;
            if (block.Length >= 20)
            {
                int first, last;
                KorixModule.ScanLimits(block, out first, out last);
                First = first;
                Channels = last - first + 1;
                Width = Channels;
                rangeCode_ = block[0] & 7;
                for (int i = 1; i < 16; ++i)
                    if ((block[i] & 7) != rangeCode_)
                        rangeCode_ = null;
            }
            else // the 8180: records of channel 0, channel 1, the ports, a zero word
            {
                Channels = 2;
                Width = 4;
            }
            handOver_ = new HandOver<byte>(queueBytes);
            cutter_ = new ScanCutter<byte>(2 * Width);
            callback_ = OnBuffer;
            Running.Add(this);
            try
            {
                if (!rate.HasValue)
                {
                    Korix.Check(Korix.ADC_BulkContinuousCallbackStart(module.Index, bufferBytes, buffers, 0, callback_),
                                "ADC_BulkContinuousCallbackStart");
                    return;
                }
                double hz = rate.Value;
                Korix.Check(Korix.ADC_BulkContinuousCallbackStartClocked(module.Index, bufferBytes, buffers, 0,
                                                                         callback_, ref hz),
                            "ADC_BulkContinuousCallbackStartClocked");
                Rate = hz;
            }
            catch
            {
                ended_ = true;
                Running.Remove(this);
                throw;
            }
        }

        /// <summary>The first channel of a scan.</summary>
        public int First { get; private set; }

        /// <summary>The channels a scan covers.</summary>
        public int Channels { get; private set; }

        /// <summary>The samples of a scan: Channels, or 4 for the 8180's records (channel 0,
        /// channel 1, the ports, a zero word).</summary>
        public int Width { get; private set; }

        /// <summary>The sample rate the module's counters achieved, or null when the block paces
        /// the scans.</summary>
        public double? Rate { get; private set; }

        /// <summary>How long an enumeration waits for data before it throws TimeoutException
        /// (null, the default: no limit).</summary>
        public TimeSpan? Timeout { get; set; }

        /// <summary>The transfer error that had ended the acquisition by itself, or 0 (known once
        /// it has ended).</summary>
        public uint IoStatus { get; private set; }

        /// <summary>The bytes that came after an overflow or a failure and were not
        /// delivered.</summary>
        public long DroppedBytes
        {
            get { return Interlocked.Read(ref droppedBytes_); }
        }

        /// <summary>The range code of every channel group when they share one, else null (and
        /// null for the 8180's records, which carry the ports beside the channels).</summary>
        public int? RangeCode
        {
            get { return rangeCode_; }
        }

        /// <summary>The volts of a block of scans in the one range code the channel groups share
        /// (give the range to KorixModule.Continuous to have one).</summary>
        public double[] Volts(ushort[] scans)
        {
            if (!rangeCode_.HasValue)
                throw new InvalidOperationException("the channel groups are in different ranges, or the module " +
                                                    "streams records: give the range to Continuous");
            var volts = new double[scans.Length];
            for (int i = 0; i < scans.Length; ++i)
                volts[i] = KorixModule.VoltsOfCounts(scans[i], rangeCode_.Value);
            return volts;
        }

        // Runs on the library's delivery thread: copies the buffer and queues it; anything that
        // goes wrong reaches the enumerating thread.
        private void OnBuffer(IntPtr data, uint size, uint flags, uint context)
        {
            try
            {
                LibraryThreads.Adopt();
                if ((flags & Korix.KORIX_CONT_FLAG_LAST) != 0)
                {
                    handOver_.End();
                    return;
                }
                if (!handOver_.Put(Samples.Copy<byte>(data, (int)size)))
                    Interlocked.Add(ref droppedBytes_, size);
            }
            catch (Exception e) // never into the library's thread
            {
                handOver_.Fail(e);
            }
        }

        /// <summary>The blocks of whole scans, in order, until the acquisition has ended and every
        /// block was taken.</summary>
        public IEnumerator<ushort[]> GetEnumerator()
        {
            while (true)
            {
                var data = handOver_.Take(Timeout);
                if (data == null)
                {
                    // Delivery ended: by End(), or by the library itself after a transfer error.
                    if (End() != 0)
                        throw new KorixException(IoStatus, "ADC_BulkContinuousEnd");
                    yield break;
                }
                var whole = cutter_.Push(data);
                if (whole.Length == 0)
                    continue;
                // The module's samples are 16-bit little-endian, as the host's.
                var counts = new ushort[whole.Length / 2];
                Buffer.BlockCopy(whole, 0, counts, 0, whole.Length);
                yield return counts;
            }
        }

        IEnumerator IEnumerable.GetEnumerator()
        {
            return GetEnumerator();
        }

        /// <summary>Ends the acquisition: the library hands over what it had filled, then stops;
        /// no callback comes after it returns.  Returns the transfer error that had ended it by
        /// itself, or 0.</summary>
        public uint End()
        {
            lock (endGate_)
            {
                if (ended_)
                    return IoStatus;
                ended_ = true;
            }
            try
            {
                uint status = 0;
                uint r = Korix.ADC_BulkContinuousEnd(module_.Index, ref status);
                if (r != 0 && r != Korix.KORIX_ERROR_HANDLE_EOF)
                    throw new KorixException(r, "ADC_BulkContinuousEnd");
                IoStatus = status;
            }
            finally
            {
                handOver_.End();
                Running.Remove(this);
                module_.Forget(this);
            }
            return IoStatus;
        }

        /// <summary>End().</summary>
        public void Dispose()
        {
            End();
        }
    }
}

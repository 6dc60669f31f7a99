// Both layers of KORIX against simulated modules: KORIX_SIMULATE=8040,8001,8180,8070 (slots 0
// to 3), set by the test's registration.  Signals come from a file named by
// KORIX_SIMULATE_SIGNALS, which each scan and stream start reads.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Threading;
using Norvex;

static class KorixTests
{
    const uint M8040 = 0, M8001 = 1, M8180 = 2;

    static void Signals(string text)
    {
        var path = Path.Combine(Path.GetTempPath(), "norvex-dotnet-signals-" + System.Diagnostics.Process.GetCurrentProcess().Id + ".txt");
        File.WriteAllText(path, text);
        Environment.SetEnvironmentVariable("KORIX_SIMULATE_SIGNALS", path);
    }

    static string Counting(int channels)
    {
        return string.Concat(Enumerable.Range(0, channels).Select(c => "8040/" + c + "=counting\n"));
    }

    // What an uncalibrated simulated module reads for volts in -10 to +10 V: the raw count is
    // the ideal count (0 V at 32768) x 1.002 + 40.
    static double Reads(double volts)
    {
        return volts * 1.002 + 0.002 * 10 + 40 * 20 / 65536.0;
    }

    // How often a counting stream, its blocks flattened in order, does not go up by one.
    static int ContinuityBreaks(IEnumerable<ushort[]> blocks)
    {
        int breaks = 0, previous = -1;
        foreach (var sample in blocks.SelectMany(b => b))
        {
            if (previous >= 0 && sample != (ushort)(previous + 1))
                ++breaks;
            previous = sample;
        }
        return breaks;
    }

    static KorixModule Open8040()
    {
        var module = KorixModule.Open(M8040);
        module.SetRanges(1); // -10 to +10 V
        return module;
    }

    [Case]
    static void ModulesAreListedWithTheirIdentity()
    {
        var found = KorixModule.List();
        Check.That(found.Select(m => m.ProductId).SequenceEqual(new uint[] { 0x8040, 0x8001, 0x8180, 0x8070 }),
                   "product IDs");
        Check.That(found.Select(m => m.Index).SequenceEqual(new uint[] { 0, 1, 2, 3 }), "slots");
        Check.Equal("NORVEX USB-8001", found[1].Name, "name");
        Check.Equal(4u, found[1].DigitalBytes, "ports");
        Check.That(found[0].ScanningAdc && !found[1].ScanningAdc, "scanning ADC");
        var serials = found.Select(m => m.SerialNumber.Value).ToList();
        Check.That(serials.Distinct().Count() == 4 && serials.All(s => s >> 32 == 0x4E565800), "serial numbers");
        using (var m = KorixModule.OpenBySerialNumber(serials[2]))
            Check.Equal(M8180, m.Index, "opened by serial number");
    }

    [Case]
    static void TheFormsOfAFunctionGiveOneAnswer()
    {
        uint mask = Korix.GetDevices();
        Check.Equal(0xFu, mask, "mask");
        Check.Equal(mask, Korix.VBGetDevices(), "VB form");
        Check.Equal(mask, Korix._GetDevices(), "underscore form");
    }

    [Case]
    static void AnIndexFunctionLeavesItsReasonAsTheLastError()
    {
        Check.Equal(0xFFFFFFFFu, Korix.ResolveDeviceIndex(40), "index");
        Check.Equal(1413u, Korix.LastError(), "last error");
        Check.Equal(1u, Korix.ResolveDeviceIndex(1), "index");
        Check.Equal(0u, Korix.LastError(), "last error");
    }

    [Case]
    static void OneScanGivesTheChannelsOfTheBlockInVolts()
    {
        Signals("8040/4=7.5\n8040/5=-3.3\n");
        using (var m = Open8040())
        {
            m.SetScanLimits(4, 6);
            var volts = m.Scan();
            Check.Equal(3, volts.Length, "channels 4 to 6");
            Check.Near(Reads(7.5), volts[0], 0.001, "channel 4");
            Check.Near(Reads(-3.3), volts[1], 0.001, "channel 5");
        }
        // Through the generated layer: a buffer of every channel, NaN outside the limits.
        var all = Enumerable.Repeat(double.NaN, 16).ToArray();
        Korix.Check(Korix.ADC_GetScanV(M8040, all), "ADC_GetScanV");
        Check.That(double.IsNaN(all[3]) && double.IsNaN(all[7]), "outside the scan limits");
        Check.Near(Reads(-3.3), all[5], 0.001, "channel 5");
    }

    static Action Acquire(uint slot, uint bufferBytes)
    {
        return () => {
            using (var m = KorixModule.Open(slot))
                m.Continuous(0, 0, bufferBytes: bufferBytes);
        };
    }

    [Case]
    static void ErrorsCarryCodeNameAndFunction()
    {
        var cases = new[] {
            Tuple.Create("open slot 40", (Action)(() => KorixModule.Open(40)), 1413u, "ResolveDeviceIndex"),
            Tuple.Create("open an empty slot", (Action)(() => KorixModule.Open(20)), 2u, "QueryDeviceInfo"),
            Tuple.Create("open an unknown serial", (Action)(() => KorixModule.OpenBySerialNumber(12345)), 2u,
                         "GetDeviceBySerialNumber"),
            Tuple.Create("acquire without analog inputs", Acquire(M8001, 4096), 1349u, "ADC_GetConfig"),
            Tuple.Create("a buffer not a multiple of 512", Acquire(M8040, 1000), 1784u,
                         "ADC_BulkContinuousCallbackStart"),
        };
        Check.Each(cases, c => c.Item1, c => {
            var e = Check.Throws<KorixException>(c.Item2, c.Item1);
            Check.Equal(c.Item3, e.Code, "code");
            Check.Equal(c.Item4, e.Function, "function");
            var known = ResultCode.Find(Korix.ResultCodes, c.Item3);
            Check.Equal(known.Name, e.Name, "name");
            Check.That(e.Message.Contains(c.Item4) && e.Message.Contains(known.Name), "message: " + e.Message);
        });
        var passed = new KorixException(121, "GenericVendorRead"); // a system error the library passed on
        Check.That(passed.Name == null && passed.Message.Contains("system error"), passed.Message);
    }

    [Case]
    static void ContinuousBlocksAreWholeScansInOrder()
    {
        Signals(Counting(4));
        var blocks = new List<ushort[]>();
        using (var m = Open8040())
        {
            // An odd buffer size: the library's buffers end inside scans, even inside samples.
            var acquisition = m.Continuous(0, 3, bufferBytes: 512 * 7);
            acquisition.Timeout = TimeSpan.FromSeconds(30);
            Check.Equal(4, acquisition.Channels, "channels");
            foreach (var block in acquisition)
            {
                Check.That(block.Length > 0 && block.Length % 4 == 0, "whole scans");
                blocks.Add(block);
                if (blocks.Sum(b => b.Length) > 4 * 20000)
                    break;
            }
            Check.Equal(0u, acquisition.End(), "transfer status");
        }
        Check.Equal(0, ContinuityBreaks(blocks), "samples out of order or lost");
    }

    [Case]
    static void ContinuousVoltsFollowTheSignalsAndTheClock()
    {
        Signals("8040/0=2.5\n8040/1=-7\n");
        using (var m = Open8040())
        using (var acquisition = m.Continuous(0, 1, rate: 50000, range: 1))
        {
            acquisition.Timeout = TimeSpan.FromSeconds(30);
            Check.Near(50000, acquisition.Rate.Value, 50, "rate achieved");
            Check.Equal(1, acquisition.RangeCode, "range code");
            var volts = acquisition.Volts(acquisition.First());
            Check.Near(Reads(2.5), volts[0], 0.001, "channel 0");
            Check.Near(Reads(-7), volts[1], 0.001, "channel 1");
        }
    }

    [Case]
    static void AnAcquisitionNotTakenInTimeOverflowsAfterItsBlocks()
    {
        Signals(Counting(1));
        using (var m = Open8040())
        {
            var acquisition = m.Continuous(0, 0, bufferBytes: 4096, queueBytes: 64 * 1024);
            acquisition.Timeout = TimeSpan.FromSeconds(30);
            while (acquisition.DroppedBytes == 0)
                Thread.Sleep(10);
            var blocks = new List<ushort[]>();
            var e = Check.Throws<AcquisitionOverflowException>(() => {
                foreach (var block in acquisition)
                    blocks.Add(block);
            }, "enumerating");
            Check.Equal(65536L, e.Limit, "limit");
            // Every block before the overflow came, in order, and nothing after it.
            Check.Equal(64 * 1024, blocks.Sum(b => b.Length) * 2, "bytes delivered");
            Check.Equal(0, ContinuityBreaks(blocks), "samples out of order or lost");
        }
    }

    [Case]
    static void DisposingTheModuleEndsWhatItStarted()
    {
        KorixAcquisition acquisition;
        using (var m = KorixModule.Open(M8040))
        {
            acquisition = m.Continuous(0, 0);
            acquisition.Timeout = TimeSpan.FromSeconds(30);
            var busy = Check.Throws<KorixException>(() => m.Continuous(0, 0), "a second acquisition");
            Check.Equal(4u, busy.Code, "busy");
            acquisition.First();
        }
        // Ended: what the library had filled still comes, then the enumeration stops.
        Check.That(acquisition.All(block => block.Length > 0), "the blocks filled before the end");
        using (var m = KorixModule.Open(M8040)) // free again
            m.Continuous(0, 0).Dispose();
        var closed = KorixModule.Open(M8180);
        closed.Dispose();
        Check.Throws<ObjectDisposedException>(() => closed.Scan(), "a disposed module");
    }
}

// Both layers of TALMOR against simulated cards: TALMOR_SIMULATE=C0E8,0C40 (boards 0 and 1),
// set by the test's registration.  The simulated cards' inputs: sequencer 0 channel c (0-6)
// (c + 1) x 0.5 V, channel 7 wired to DAC output 0; sequencer 1 channel c -(c + 1) x 0.5 V.
using System;
using System.Collections.Generic;
using System.Linq;
using Norvex;

static class TalmorTests
{
    static readonly double[] Sequencer0 = { 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5 };

    // Board 0 (a C0E8: two sequencers, streams), single-ended, +-10.24 V, DAC output 0 at 0 V.
    static TalmorBoard Board()
    {
        var board = TalmorBoard.Open(0);
        board.SetDifferential(false);
        board.SetRange(0, null, 1);
        board.SetRange(1, null, 1);
        board.DacRange(0, 3);
        board.DacWrite(0, 0.0);
        return board;
    }

    [Case]
    static void BoardsAreListedWithTheirDeviceIds()
    {
        var found = TalmorBoard.List();
        Check.That(found.Select(b => b.DeviceId).SequenceEqual(new uint[] { 0xC0E8, 0x0C40 }), "device IDs");
        Check.That(found.All(b => b.Name == null), "no names without the board finder's list");
        Check.Equal(1L, Talmor.BRD_GetHighestBoardIndex(), "highest index");
        Check.Equal(1L, Talmor.VBBRD_GetHighestBoardIndex(), "VB form");
    }

    [Case]
    static void AnImmediateScanAndTheDacOutputWiredBack()
    {
        using (var board = Board())
        {
            var volts = board.ReadScan();
            Check.Equal(16, volts.Length, "slots");
            for (int c = 0; c < 7; ++c)
                Check.Near(Sequencer0[c], volts[c], 0.001, "sequencer 0 channel " + c);
            Check.Near(-4.0, volts[15], 0.001, "sequencer 1 channel 7");
            board.DacWrite(0, -7.25);
            Check.Near(-7.25, board.Read(0, 7), 0.002, "DAC output 0 on channel 7");
        }
        // Through the generated layer: a buffer of the raw samples, the range code in bits 16-18.
        var raw = new uint[16];
        Talmor.Check(Talmor.ADC_GetImmediateScanRaw(0, raw, Talmor.TALMOR_KEEP_RANGE), "ADC_GetImmediateScanRaw");
        Check.That(raw.All(s => (s >> 16 & 7) == 1), "range code 1 in every sample");
        Check.Equal((uint)Math.Round(2.0 / 0.0003125), raw[3] & 0xFFFF, "channel 3's count");
    }

    [Case]
    static void ErrorsCarryCodeNameAndFunction()
    {
        var cases = new[] {
            Tuple.Create("open board 2", (Action<TalmorBoard>)(b => TalmorBoard.Open(2)), 1413u, "BRD_GetDeviceID"),
            Tuple.Create("beyond the output range", (Action<TalmorBoard>)(b => b.DacWrite(0, 10.0)), 13u, "DAC_OutputV"),
            Tuple.Create("no range 6", (Action<TalmorBoard>)(b => b.SetRange(0, 0, 6)), 87u, "ADC_SetRange1"),
            Tuple.Create("sequencer 2", (Action<TalmorBoard>)(b => b.SetChannelCount(2, 8)), 1413u, "ADC_SetChannelCount"),
        };
        using (var board = Board())
        {
            Check.Each(cases, c => c.Item1, c => {
                var e = Check.Throws<TalmorException>(() => c.Item2(board), c.Item1);
                Check.Equal(c.Item3, e.Code, "code");
                Check.Equal(c.Item4, e.Function, "function");
                Check.Equal(ResultCode.Find(Talmor.ResultCodes, c.Item3).Name, e.Name, "name");
            });
            Check.Throws<ArgumentException>(() => board.Stream<float>(8), "a sample type no stream has");
        }
    }

    // A block stream of one kind of sample: exactly the scans asked for, each as the inputs.
    static void BlockStream<T>(Func<T, double> value, IList<double> firstScan, double tolerance)
    {
        using (var board = Board())
        {
            var samples = new List<T>();
            using (var stream = board.Stream<T>(8, rate: 80000, range: 1, scans: 1000))
            {
                stream.Timeout = TimeSpan.FromSeconds(30);
                Check.Near(80000, stream.Rate, 0.5, "rate");
                foreach (var block in stream)
                {
                    Check.That(block.Length % 8 == 0, "whole scans");
                    samples.AddRange(block);
                }
            }
            Check.Equal(8000, samples.Count, "samples of 1000 scans");
            for (int i = 0; i < samples.Count; ++i)
                if (i % 8 < firstScan.Count)
                    Check.Near(firstScan[i % 8], value(samples[i]), tolerance, "sample " + i);
        }
    }

    [Case]
    static void ABlockStreamGivesExactlyTheScansAskedForOfEachKind()
    {
        var kinds = new Dictionary<string, Action> {
            { "volts", () => BlockStream<double>(v => v, Sequencer0.Concat(new[] { 0.0 }).ToList(), 0.002) },
            { "counts", () => BlockStream<short>(c => c, Sequencer0.Select(v => Math.Round(v / 0.0003125)).ToList(), 2) },
            // The raw sample: no-data bit 31 clear, range code 1 in bits 16-18.
            { "raw", () => BlockStream<uint>(r => r >> 31 | (r >> 16 & 7), Enumerable.Repeat(1.0, 8).ToList(), 0) },
        };
        Check.Each(kinds, k => k.Key, k => k.Value());
    }

    [Case]
    static void TheStreamRunsUntilDisposedAndGivesTheSequencerBack()
    {
        using (var board = Board())
        {
            var stream = board.Stream<double>(8, rate: 80000);
            stream.Timeout = TimeSpan.FromSeconds(30);
            stream.First();
            var busy = Check.Throws<TalmorException>(() => board.Stream<double>(8), "a second stream");
            Check.Equal(170u, busy.Code, "busy");
            stream.Dispose();
            Check.That(stream.All(block => block.Length % 8 == 0), "what was delivered before the end");
            // The stream's callback went with it: a stream started now queues for polling.
            Talmor.Check(Talmor.ADC_AcquireStream(0, 0), "ADC_AcquireStream");
            uint polled = Talmor.ADC_PollData(0, 0);
            Talmor.Check(Talmor.ADC_AcquireEnd(0, 0), "ADC_AcquireEnd");
            Check.That(polled == 0 || polled == 38, "polled: " + polled);
        }
        using (var card = TalmorBoard.Open(1)) // a card without streams refuses and keeps no callback
        {
            var e = Check.Throws<TalmorException>(() => card.Stream<double>(8, rate: 1000), "a stream");
            Check.Equal(66u, e.Code, "code");
            Check.Equal("ADC_AcquireStream", e.Function, "function");
            Check.Equal(21u, Talmor.ADC_PollData(1, 0), "no stream left behind");
        }
    }

    [Case]
    static void DisposingTheBoardEndsItsStreams()
    {
        TalmorStream<double> stream;
        using (var board = Board())
            stream = board.Stream<double>(8, rate: 80000);
        using (var board = TalmorBoard.Open(0)) // the sequencer is free again
            board.Stream<double>(8, rate: 80000).Dispose();
        stream.Timeout = TimeSpan.FromSeconds(30);
        Check.That(stream.All(block => block.Length % 8 == 0), "ended");
    }
}

// Lists the NORVEX PCI cards, then streams all eight channels of sequencer 0 of one,
// single-ended in +-10.24 V at 80 000 conversions per second (10 000 scans per second), for
// a number of seconds, and prints how many scans came and each channel's average.  The
// stream is an enumerable of blocks of whole scans (TalmorBoard.Stream); the library's
// callback only queues them for this thread.
//
//     mono TalmorStream.exe [SECONDS [BOARD]]        (defaults: 1 0)
//
// Without hardware: TALMOR_SIMULATE=C0E8 mono TalmorStream.exe 0.5
using System;
using System.Globalization;
using Norvex;

static class TalmorStream
{
    const uint Channels = 8;
    const double Rate = 80000;
    const uint Range = 1; // +-10.24 V

    static int Main(string[] args)
    {
        if (args.Length > 0 && (args[0] == "--help" || args[0] == "-h"))
        {
            Console.WriteLine("usage: TalmorStream [SECONDS [BOARD]]\n" +
                              "Lists the NORVEX PCI cards, then streams the eight channels of sequencer 0 of one\n" +
                              "(BOARD, default 0) at 80000 conversions/s for SECONDS (default 1) and prints\n" +
                              "each channel's average.\n" +
                              "Without hardware: TALMOR_SIMULATE=C0E8 mono TalmorStream.exe 0.5");
            return 0;
        }
        double seconds = args.Length > 0 ? double.Parse(args[0], CultureInfo.InvariantCulture) : 1.0;
        ulong index = args.Length > 1 ? ulong.Parse(args[1]) : 0;
        try
        {
            foreach (var b in TalmorBoard.List())
                Console.WriteLine("board {0}: {1:X4} {2}", b.Index, b.DeviceId, b.Name ?? "(no name in the board list)");
            using (var board = TalmorBoard.Open(index))
            {
                uint scans = (uint)Math.Round(seconds * Rate / Channels);
                var sums = new double[Channels];
                long received = 0, blocks = 0;
                // A block stream: it ends by itself after exactly that many scans.
                using (var stream = board.Stream<double>(Channels, rate: Rate, range: Range, scans: scans))
                {
                    stream.Timeout = TimeSpan.FromSeconds(seconds + 10);
                    foreach (var block in stream)
                    {
                        for (int i = 0; i < block.Length; ++i)
                            sums[i % Channels] += block[i];
                        received += block.Length / Channels;
                        ++blocks;
                    }
                }
                Console.WriteLine("streamed {0} scans of {1} channels at {2} conversions/s in {3} blocks", received,
                                  Channels, Rate, blocks);
                for (int channel = 0; channel < Channels; ++channel)
                    Console.WriteLine("channel {0}: {1:F4} V on average", channel, sums[channel] / Math.Max(received, 1));
            }
            return 0;
        }
        catch (TalmorException e)
        {
            Console.WriteLine(e.Message);
            return 1;
        }
    }
}

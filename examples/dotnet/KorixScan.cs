// Lists the NORVEX USB modules attached (slot, product ID, name, serial number), then takes
// one scan of the first 16 analog inputs of a module in -10 to +10 V and prints each
// channel's volts.  The listing uses the idiomatic layer (KorixModule); the scan uses the
// generated layer (Korix: the C functions as they are), to show both.
//
//     mono KorixScan.exe [SLOT]      (default: the first module with a scanning ADC)
//
// Without hardware: KORIX_SIMULATE=8001,8040 mono KorixScan.exe
using System;
using System.Linq;
using Norvex;

static class KorixScan
{
    const uint Channels = 16;
    const byte Bipolar10V = 1; // range code: -10 to +10 V

    static int Main(string[] args)
    {
        if (args.Length > 0 && (args[0] == "--help" || args[0] == "-h"))
        {
            Console.WriteLine("usage: KorixScan [SLOT]\n" +
                              "Lists the NORVEX USB modules attached, then scans the first 16 analog inputs of\n" +
                              "one (SLOT, or the first with a scanning ADC) in -10 to +10 V.\n" +
                              "Without hardware: KORIX_SIMULATE=8001,8040 mono KorixScan.exe");
            return 0;
        }
        try
        {
            var modules = KorixModule.List();
            foreach (var m in modules)
                Console.WriteLine("slot {0}: {1:X4} {2} serial {3}", m.Index, m.ProductId, m.Name,
                                  m.SerialNumber.HasValue ? m.SerialNumber.Value.ToString("X16") : "(none)");
            var scanning = modules.FirstOrDefault(m => m.ScanningAdc);
            if (args.Length == 0 && scanning == null)
            {
                Console.WriteLine("no module with a scanning ADC");
                return 1;
            }
            uint slot = args.Length > 0 ? uint.Parse(args[0]) : scanning.Index;

            // The generated layer: every function returns an error number, 0 for success.
            var codes = Enumerable.Repeat(Bipolar10V, 16).ToArray();
            Korix.Check(Korix.ADC_RangeAll(slot, codes, 0), "ADC_RangeAll");
            Korix.Check(Korix.ADC_SetScanLimits(slot, 0, Channels - 1), "ADC_SetScanLimits");
            Korix.Check(Korix.ADC_SetOversample(slot, 4), "ADC_SetOversample");
            var volts = new double[Channels];
            Korix.Check(Korix.ADC_GetScanV(slot, volts), "ADC_GetScanV");
            Console.WriteLine("slot {0}: {1} channels in -10 to +10 V", slot, Channels);
            for (int channel = 0; channel < volts.Length; ++channel)
                Console.WriteLine("channel {0,2}: {1,8:F4} V", channel, volts[channel]);
            return 0;
        }
        catch (KorixException e)
        {
            Console.WriteLine(e.Message);
            return 1;
        }
    }
}

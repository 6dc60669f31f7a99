// The test program of the .NET binding:
//     NorvexTests.exe GROUP [ARGUMENT...]
// runs every case of the class GROUP (its static methods marked [Case], in the order they are
// written), each to its end, and prints a line per case and "N passed, N failed".  A group
// runs in a process of its own, as the simulated hardware is plugged when a library loads.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Reflection;

[AttributeUsage(AttributeTargets.Method)]
sealed class CaseAttribute : Attribute
{
}

sealed class CheckFailed : Exception
{
    public CheckFailed(string message) : base(message)
    {
    }
}

static class Check
{
    // The arguments after the group's name.
    public static string[] Arguments = new string[0];

    public static void That(bool condition, string what)
    {
        if (!condition)
            throw new CheckFailed(what);
    }

    public static void Equal<T>(T expected, T actual, string what)
    {
        if (!EqualityComparer<T>.Default.Equals(expected, actual))
            throw new CheckFailed(what + ": expected " + expected + ", got " + actual);
    }

    public static void Near(double expected, double actual, double tolerance, string what)
    {
        if (!(Math.Abs(expected - actual) <= tolerance))
            throw new CheckFailed(what + ": expected " + expected + " +- " + tolerance + ", got " + actual);
    }

    public static TException Throws<TException>(Action action, string what) where TException : Exception
    {
        try
        {
            action();
        }
        catch (TException e)
        {
            return e;
        }
        throw new CheckFailed(what + ": no " + typeof(TException).Name);
    }

    // Every row of a table checked, the failures of all rows reported together.
    public static void Each<TRow>(IEnumerable<TRow> rows, Func<TRow, string> name, Action<TRow> check)
    {
        var failures = new List<string>();
        foreach (var row in rows)
        {
            try
            {
                check(row);
            }
            catch (Exception e)
            {
                failures.Add(name(row) + ": " + (e is CheckFailed ? e.Message : e.ToString()));
            }
        }
        if (failures.Count > 0)
            throw new CheckFailed(failures.Count + " row(s) failed:\n  " + string.Join("\n  ", failures));
    }
}

static class Program
{
    static int Main(string[] args)
    {
        var group = args.Length > 0 ? Type.GetType(args[0]) : null;
        if (group == null)
        {
            Console.Error.WriteLine("usage: NorvexTests GROUP [ARGUMENT...]: TableTests, KorixTests, TalmorTests, " +
                                    "HandOverTests");
            return 2;
        }
        Check.Arguments = args.Skip(1).ToArray();
        int passed = 0, failed = 0;
        var cases = group.GetMethods(BindingFlags.Static | BindingFlags.Public | BindingFlags.NonPublic)
                        .Where(m => m.IsDefined(typeof(CaseAttribute), false))
                        .OrderBy(m => m.MetadataToken);
        foreach (var method in cases)
        {
            try
            {
                method.Invoke(null, null);
                Console.WriteLine("ok   " + group.Name + "." + method.Name);
                ++passed;
            }
            catch (TargetInvocationException e)
            {
                var inner = e.InnerException;
                Console.WriteLine("FAIL " + group.Name + "." + method.Name + ": " +
                                  (inner is CheckFailed ? inner.Message : inner.ToString()));
                ++failed;
            }
        }
        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 && passed > 0 ? 0 : 1;
    }
}

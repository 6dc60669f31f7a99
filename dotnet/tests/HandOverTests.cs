// The hand-over rules the acquisitions and streams share, without hardware: blocks come in
// order, an overflow or a failure of the library's thread comes after the blocks before it,
// scans are cut whole, and a module or board ends what it started newest first.
using System;
using System.Collections.Generic;
using System.Linq;
using Norvex;

static class HandOverTests
{
    [Case]
    static void AnOverflowComesAfterTheBlocksBeforeIt()
    {
        var handOver = new HandOver<ushort>(8); // bytes
        Check.That(handOver.Put(new ushort[] { 1, 2 }) && handOver.Put(new ushort[] { 3, 4 }), "8 bytes fit");
        Check.That(!handOver.Put(new ushort[] { 5 }), "the ninth byte is refused");
        Check.That(!handOver.Put(new ushort[] { 6 }), "and everything after it");
        Check.That(handOver.Take(null).SequenceEqual(new ushort[] { 1, 2 }), "the first block");
        Check.That(handOver.Take(null).SequenceEqual(new ushort[] { 3, 4 }), "the second block");
        var e = Check.Throws<AcquisitionOverflowException>(() => handOver.Take(null), "after the blocks");
        Check.Equal(10L, e.QueuedBytes, "bytes waiting with the refused block");
        Check.Equal(8L, e.Limit, "limit");
    }

    [Case]
    static void AFailureOfTheLibraryThreadComesAfterTheBlocksBeforeIt()
    {
        var handOver = new HandOver<byte>(1 << 20);
        handOver.Put(new byte[] { 7 });
        var failure = new InvalidOperationException("copy failed");
        handOver.Fail(failure);
        handOver.Fail(new InvalidOperationException("a later one"));
        Check.That(!handOver.Put(new byte[] { 8 }), "no block after the failure");
        Check.Equal((byte)7, handOver.Take(null)[0], "the block before it");
        Check.Equal(failure, Check.Throws<InvalidOperationException>(() => handOver.Take(null), "the failure"),
                    "the first failure");
    }

    [Case]
    static void TheEndComesAfterTheLastBlock()
    {
        var handOver = new HandOver<byte>(4);
        Check.That(handOver.Put(new byte[16]), "a block larger than the limit fits an empty queue");
        handOver.End();
        Check.That(!handOver.Put(new byte[1]), "no block after the end");
        Check.Equal(16, handOver.Take(null).Length, "the last block");
        Check.Equal(null, handOver.Take(null), "then the end");
        Check.Throws<TimeoutException>(() => new HandOver<byte>(4).Take(TimeSpan.Zero), "nothing came");
    }

    [Case]
    static void ScansAreCutWholeAcrossBlocks()
    {
        var cutter = new ScanCutter<int>(3);
        var rows = new[] {
            Tuple.Create(new[] { 1, 2 }, new int[0], 2),
            Tuple.Create(new[] { 3, 4, 5, 6, 7 }, new[] { 1, 2, 3, 4, 5, 6 }, 1),
            Tuple.Create(new[] { 8, 9 }, new[] { 7, 8, 9 }, 0),
        };
        foreach (var row in rows)
        {
            Check.That(cutter.Push(row.Item1).SequenceEqual(row.Item2), "scans of " + string.Join(",", row.Item1));
            Check.Equal(row.Item3, cutter.LeftOver, "left over");
        }
    }

    sealed class Thing : IDisposable
    {
        public string Name;
        public List<string> Ended;
        public bool Fails;

        public void Dispose()
        {
            Ended.Add(Name);
            if (Fails)
                throw new InvalidOperationException(Name);
        }
    }

    sealed class Board : Owner
    {
    }

    [Case]
    static void WhatWasStartedEndsNewestFirstAndTheFirstFailureComesLast()
    {
        var ended = new List<string>();
        var owner = new Board();
        foreach (var name in new[] { "a", "b", "c" })
            owner.Start(new Thing { Name = name, Ended = ended, Fails = name != "a" });
        var e = Check.Throws<InvalidOperationException>(owner.Dispose, "a failure");
        Check.That(ended.SequenceEqual(new[] { "c", "b", "a" }), "ended " + string.Join(",", ended));
        Check.Equal("c", e.Message, "the first failure");
        Check.Throws<ObjectDisposedException>(owner.CheckOpen, "a call after the end");
        owner.Dispose(); // nothing is left to end
        Check.Equal(3, ended.Count, "each ended once");
    }
}

// The exceptions of the Norvex assembly.
using System;

namespace Norvex
{
    /// <summary>Base of every exception the Norvex assembly throws of its own.</summary>
    public class NorvexException : Exception
    {
        /// <summary>An exception with its message.</summary>
        public NorvexException(string message) : base(message)
        {
        }
    }

    /// <summary>A library function returned an error code.</summary>
    public abstract class LibraryException : NorvexException
    {
        /// <summary>The 32-bit result (a Windows error number).</summary>
        public uint Code { get; private set; }

        /// <summary>The code's constant in the library's header (KORIX_ERROR_BUSY, ...), or null
        /// for a system error the library passed through unchanged.</summary>
        public string Name { get; private set; }

        /// <summary>The exported function that returned it.</summary>
        public string Function { get; private set; }

        /// <summary>What the header says the code means ("" when it says nothing).</summary>
        public string Meaning { get; private set; }

        /// <summary>The error <paramref name="code"/> of <paramref name="function"/>, named from
        /// the library's table of result codes.</summary>
        protected LibraryException(uint code, string function, ResultCode[] table)
            : this(code, function, ResultCode.Find(table, code))
        {
        }

        private LibraryException(uint code, string function, ResultCode known)
            : base(Describe(code, function, known))
        {
            Code = code;
            Function = function;
            Name = known != null ? known.Name : null;
            Meaning = known != null ? known.Meaning : "";
        }

        private static string Describe(uint code, string function, ResultCode known)
        {
            var text = function + " failed: " + code;
            if (known == null)
                return text + " (a system error passed through)";
            text += " " + known.Name;
            return known.Meaning.Length > 0 ? text + ": " + known.Meaning : text;
        }
    }

    /// <summary>A KORIX function returned an error.</summary>
    public class KorixException : LibraryException
    {
        /// <summary>The error <paramref name="code"/> of the KORIX function
        /// <paramref name="function"/>.</summary>
        public KorixException(uint code, string function) : base(code, function, Korix.ResultCodes)
        {
        }
    }

    /// <summary>A TALMOR function returned an error.</summary>
    public class TalmorException : LibraryException
    {
        /// <summary>The error <paramref name="code"/> of the TALMOR function
        /// <paramref name="function"/>.</summary>
        public TalmorException(uint code, string function) : base(code, function, Talmor.ResultCodes)
        {
        }
    }

    /// <summary>The application did not take an acquisition's blocks as fast as they came, and the
    /// bounded hand-over queue filled up.  Every block before the overflow was delivered; the
    /// acquisition stopped taking data at that point, so nothing after it is passed on as if it
    /// followed.</summary>
    public class AcquisitionOverflowException : NorvexException
    {
        /// <summary>The bytes that were waiting, with the block that did not fit.</summary>
        public long QueuedBytes { get; private set; }

        /// <summary>The most bytes the queue holds (the acquisition's queueBytes).</summary>
        public long Limit { get; private set; }

        /// <summary>An overflow of <paramref name="queuedBytes"/> over
        /// <paramref name="limit"/>.</summary>
        public AcquisitionOverflowException(long queuedBytes, long limit)
            : base("acquisition overflow: " + queuedBytes + " bytes were waiting to be taken (the limit is " +
                   limit + "); the data after the blocks already delivered were not kept. Take blocks " +
                   "faster, or allow more with queueBytes")
        {
            QueuedBytes = queuedBytes;
            Limit = limit;
        }
    }
}

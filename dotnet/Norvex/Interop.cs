// What the generated layers (Korix.g.cs, Talmor.g.cs) use beside the libraries' own
// declarations: the record of a result code, the mark of an entry point one system alone
// exports, the system's OVERLAPPED, and each library's check of a result.
using System;
using System.Runtime.InteropServices;

namespace Norvex
{
    /// <summary>A result code a library's header names: the code, its constant and what it
    /// means.</summary>
    public sealed class ResultCode
    {
        /// <summary>The 32-bit code (a Windows error number; 0 is success).</summary>
        public uint Code { get; private set; }

        /// <summary>The header's constant for it (KORIX_ERROR_BUSY, ...).</summary>
        public string Name { get; private set; }

        /// <summary>What the header says it means.</summary>
        public string Meaning { get; private set; }

        /// <summary>A code with its constant and meaning.</summary>
        public ResultCode(uint code, string name, string meaning)
        {
            Code = code;
            Name = name;
            Meaning = meaning;
        }

        /// <summary>The record of <paramref name="code"/> in <paramref name="table"/>, or null
        /// for a code the header does not name.</summary>
        public static ResultCode Find(ResultCode[] table, uint code)
        {
            foreach (var known in table)
                if (known.Code == code)
                    return known;
            return null;
        }

        /// <summary>"NAME (code): meaning".</summary>
        public override string ToString()
        {
            return Name + " (" + Code + "): " + Meaning;
        }
    }

    /// <summary>The systems an export table tells apart.</summary>
    public enum ExportSystem
    {
        /// <summary>Linux and the other systems without their own last-error value.</summary>
        Posix,

        /// <summary>Windows.</summary>
        Windows,
    }

    /// <summary>Marks an entry point that the library exports on one system only; calling it
    /// elsewhere throws EntryPointNotFoundException.</summary>
    [AttributeUsage(AttributeTargets.Method)]
    public sealed class ExportedOnAttribute : Attribute
    {
        /// <summary>The one system whose build exports the entry point.</summary>
        public ExportSystem System { get; private set; }

        /// <summary>Exported on <paramref name="system"/> only.</summary>
        public ExportedOnAttribute(ExportSystem system)
        {
            System = system;
        }
    }

    /// <summary>The system's OVERLAPPED (on Linux the library's record of the same layout), for
    /// the TALMOR DMA transfers that complete after their call returns: keep it in unmanaged
    /// memory (Marshal.AllocHGlobal) until the transfer has ended and read it back with
    /// Marshal.PtrToStructure.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct Overlapped
    {
        /// <summary>0x103 while the transfer is pending, then 0 or an error status.</summary>
        public UIntPtr Internal;

        /// <summary>The bytes the transfer moved.</summary>
        public UIntPtr InternalHigh;

        /// <summary>Not used by the library.</summary>
        public uint Offset;

        /// <summary>Not used by the library.</summary>
        public uint OffsetHigh;

        /// <summary>An event signalled when the transfer ends, or zero.</summary>
        public IntPtr hEvent;
    }

    internal static class Native
    {
        // The one system whose threads keep a last-error value of their own.
        public static readonly bool Windows = Environment.OSVersion.Platform == PlatformID.Win32NT;
    }

    public static partial class Korix
    {
        /// <summary>Throws a <see cref="KorixException"/> naming <paramref name="function"/>
        /// unless <paramref name="result"/> is 0 (KORIX_SUCCESS):
        /// <c>Korix.Check(Korix.DIO_Write8(0, 1, 0x55), "DIO_Write8")</c>.</summary>
        public static void Check(uint result, string function)
        {
            if (result != KORIX_SUCCESS)
                throw new KorixException(result, function);
        }

        /// <summary>The calling thread's last error after a function that leaves one (those whose
        /// description says so, ResolveDeviceIndex for one): the system's on Windows, the
        /// library's own (KORIX_GetLastError) elsewhere.</summary>
        public static uint LastError()
        {
            return Native.Windows ? unchecked((uint)Marshal.GetLastWin32Error()) : KORIX_GetLastError();
        }
    }

    public static partial class Talmor
    {
        /// <summary>Throws a <see cref="TalmorException"/> naming <paramref name="function"/>
        /// unless <paramref name="result"/> is 0 (TALMOR_SUCCESS).</summary>
        public static void Check(uint result, string function)
        {
            if (result != TALMOR_SUCCESS)
                throw new TalmorException(result, function);
        }

        /// <summary>The calling thread's last error after a function that leaves one (PIO_In8,
        /// PIO_In16, PIO_In32): the system's on Windows, the library's own
        /// (TALMOR_GetLastError) elsewhere.</summary>
        public static uint LastError()
        {
            return Native.Windows ? unchecked((uint)Marshal.GetLastWin32Error()) : TALMOR_GetLastError();
        }
    }
}

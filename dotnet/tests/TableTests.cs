// The generated layers (Norvex.Korix, Norvex.Talmor) against what they are made from, read
// here on their own: the export tables, the public headers and the generator's list of the
// names each Linux library exports.  Arguments: the source tree, korix_exports.txt,
// talmor_exports.txt.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Text.RegularExpressions;
using Norvex;

static class TableTests
{
    sealed class Library
    {
        public Type Class;
        public string Table, Header, Macro, ExportList;
    }

    // One entry of a table: its names with their forms, its parameters' C types, the
    // parameters written as buffers, its system and whether it leaves a last error.
    sealed class Entry
    {
        public string Name, Result, System;
        public List<string> Types = new List<string>();
        public HashSet<int> Buffers = new HashSet<int>();
        public List<KeyValuePair<string, string>> Names = new List<KeyValuePair<string, string>>();
        public bool LastError;
    }

    static Library[] Libraries()
    {
        string source = Check.Arguments[0];
        return new[] {
            new Library { Class = typeof(Korix), Table = Path.Combine(source, "usb/core/exports.tbl"),
                          Header = Path.Combine(source, "usb/include/korix.h"), Macro = "KORIX",
                          ExportList = Check.Arguments[1] },
            new Library { Class = typeof(Talmor), Table = Path.Combine(source, "pci/core/exports.tbl"),
                          Header = Path.Combine(source, "pci/include/talmor.h"), Macro = "TALMOR",
                          ExportList = Check.Arguments[2] },
        };
    }

    static List<Entry> ReadTable(string path)
    {
        var entries = new List<Entry>();
        bool lastError = false;
        foreach (var raw in File.ReadAllLines(path))
        {
            var line = raw.Trim();
            if (line.StartsWith("## codes:"))
                lastError = line.Contains("lasterror");
            if (line.Length == 0 || line.StartsWith("#"))
                continue;
            var cols = line.Split('|').Select(c => c.Trim()).ToArray();
            var e = new Entry { Name = cols[0], Result = cols[1], LastError = lastError };
            if (cols[2] != "void")
            {
                foreach (var p in cols[2].Split(','))
                {
                    var m = Regex.Match(p.Trim(), @"^(.*?)\s*[A-Za-z_]\w*(\[\])?$");
                    if (m.Groups[2].Success)
                        e.Buffers.Add(e.Types.Count);
                    e.Types.Add(m.Groups[1].Value + (m.Groups[2].Success ? "*" : ""));
                }
            }
            var words = cols[3].Split(' ');
            bool all = words.Contains("all");
            string underscore = all || words.Contains("underscore") ? "_" + e.Name : null;
            foreach (var w in words.Where(w => w.StartsWith("underscore=")))
                underscore = w.Substring("underscore=".Length);
            bool vb = all || words.Contains("vb");
            var plains = new[] { e.Name }.Concat(words.Where(w => w.StartsWith("also=")).Select(w => w.Substring(5)));
            foreach (var plain in plains)
            {
                e.Names.Add(new KeyValuePair<string, string>(plain, "plain"));
                if (underscore != null)
                    e.Names.Add(new KeyValuePair<string, string>(plain == e.Name ? underscore : "_" + plain, "underscore"));
                if (vb)
                    e.Names.Add(new KeyValuePair<string, string>("VB" + plain, "vb"));
            }
            e.System = words.Contains("posix") ? "posix" : words.Contains("windows") ? "windows" : null;
            entries.Add(e);
        }
        return entries;
    }

    // The C# type each C type of the tables must have.
    static readonly Dictionary<string, Type> Scalars = new Dictionary<string, Type> {
        { "uint8_t", typeof(byte) }, { "uint16_t", typeof(ushort) }, { "uint32_t", typeof(uint) },
        { "uint64_t", typeof(ulong) }, { "int32_t", typeof(int) }, { "int64_t", typeof(long) },
        { "double", typeof(double) }, { "KORIX_HANDLE", typeof(IntPtr) }, { "TALMOR_HANDLE", typeof(IntPtr) },
    };

    // The managed form's type of a parameter ("out" for a handle handed out), or of a result.
    static string Managed(Library library, string ctype, bool buffer)
    {
        var t = Regex.Replace(ctype.Replace("*", " * "), @"\s+", " ").Trim();
        bool constant = t.StartsWith("const ");
        var baseType = t.Replace("const ", "").Replace("*", "").Trim();
        bool pointer = t.Contains("*");
        var callback = library.Class.GetNestedType(baseType);
        if (!pointer && callback != null)
            return callback.GetMethod("Invoke").GetParameters().Length == 0 ? "IntPtr" : callback.Name;
        if (!pointer)
            return baseType == "void" ? "Void" : Scalars[baseType].Name;
        if (baseType == "void")
            return "Byte[]";
        if (baseType == "char")
            return constant ? "String" : "StringBuilder";
        if (baseType == "TALMOR_WCHAR")
            return "StringBuilder";
        if (baseType == "TALMOR_OVERLAPPED")
            return "IntPtr";
        if (buffer)
            return Scalars[baseType].Name + "[]";
        return (Scalars[baseType] == typeof(IntPtr) ? "out " : "ref ") + Scalars[baseType].Name;
    }

    static string Spelled(ParameterInfo p)
    {
        if (!p.ParameterType.IsByRef)
            return p.ParameterType.Name;
        return (p.IsOut ? "out " : "ref ") + p.ParameterType.GetElementType().Name;
    }

    static DllImportAttribute Import(MethodInfo m)
    {
        return (DllImportAttribute)Attribute.GetCustomAttribute(m, typeof(DllImportAttribute));
    }

    static IEnumerable<MethodInfo> Imports(Type type)
    {
        return type.GetMethods(BindingFlags.Public | BindingFlags.Static).Where(m => Import(m) != null);
    }

    [Case]
    static void EveryExportOfTheTableIsDeclaredInBothFormsWithItsTypes()
    {
        foreach (var library in Libraries())
        {
            var imports = Imports(library.Class).ToLookup(m => Import(m).EntryPoint);
            var entries = ReadTable(library.Table);
            var names = new HashSet<string>();
            Check.Each(entries.SelectMany(e => e.Names.Select(n => Tuple.Create(e, n.Key, n.Value))),
                       row => library.Class.Name + "." + row.Item2, row => {
                var e = row.Item1;
                names.Add(row.Item2);
                var managed = e.Types.Select((t, i) => Managed(library, t, e.Buffers.Contains(i))).ToArray();
                // The address form: every data pointer an IntPtr, the rest as in the managed form.
                var address = e.Types.Select((t, i) => t.Contains("*") ? "IntPtr" : managed[i]).ToArray();
                var wanted = new List<string[]> { managed };
                if (!address.SequenceEqual(managed))
                    wanted.Add(address);
                var declared = imports[row.Item2].ToList();
                Check.Equal(wanted.Count, declared.Count, "declarations");
                foreach (var method in declared)
                {
                    var got = method.GetParameters().Select(Spelled).ToArray();
                    Check.That(wanted.Any(w => w.SequenceEqual(got)), "parameters (" + string.Join(", ", got) +
                               ") are neither (" + string.Join(", ", managed) + ") nor (" + string.Join(", ", address) + ")");
                    Check.Equal(Managed(library, e.Result, false), method.ReturnType.Name, "result");
                    var import = Import(method);
                    Check.Equal(row.Item3 == "vb" ? CallingConvention.StdCall : CallingConvention.Cdecl,
                                import.CallingConvention, "convention");
                    Check.Equal(library.Class.GetField("LibraryName").GetValue(null), import.Value, "library");
                    Check.Equal(e.LastError, import.SetLastError, "SetLastError");
                    var only = (ExportedOnAttribute)Attribute.GetCustomAttribute(method, typeof(ExportedOnAttribute));
                    Check.Equal(e.System, only == null ? null : only.System == ExportSystem.Posix ? "posix" : "windows",
                                "system");
                }
            });
            var extra = imports.Select(g => g.Key).Where(n => !names.Contains(n)).ToList();
            Check.That(extra.Count == 0, library.Class.Name + " declares names the table lacks: " + string.Join(", ", extra));
        }
    }

    [Case]
    static void TheNamesExportedHereAreTheGeneratorsListAndTheLibraryHasThemAll()
    {
        foreach (var library in Libraries())
        {
            var here = Imports(library.Class)
                           .Where(m => {
                               var only = (ExportedOnAttribute)Attribute.GetCustomAttribute(m, typeof(ExportedOnAttribute));
                               return only == null || only.System == ExportSystem.Posix;
                           })
                           .ToList();
            var listed = File.ReadAllLines(library.ExportList).Where(l => l.Length > 0).OrderBy(n => n, StringComparer.Ordinal);
            var declared = here.Select(m => Import(m).EntryPoint).Distinct().OrderBy(n => n, StringComparer.Ordinal);
            Check.That(listed.SequenceEqual(declared), library.Class.Name + ": the declared names differ from " +
                       library.ExportList + ": " + string.Join(", ", listed.Except(declared).Concat(declared.Except(listed))));
            // Resolving each entry point in the loaded library fails for a name it lacks.
            Check.Each(here, m => Import(m).EntryPoint, Marshal.Prelink);
        }
    }

    [Case]
    static void ConstantsAndResultCodesAreTheHeaders()
    {
        foreach (var library in Libraries())
        {
            var text = File.ReadAllText(library.Header);
            var defines = Regex.Matches(text, @"^#define (" + library.Macro + @"_\w+) (0x[0-9A-Fa-f]+|\d+)u", RegexOptions.Multiline)
                              .Cast<Match>().ToList();
            Check.That(defines.Count > 20, "the header's constants are found");
            var codes = (ResultCode[])library.Class.GetField("ResultCodes").GetValue(null);
            Check.Each(defines, d => d.Groups[1].Value, d => {
                var name = d.Groups[1].Value;
                var digits = d.Groups[2].Value;
                ulong value = digits.StartsWith("0x") ? Convert.ToUInt64(digits.Substring(2), 16) : ulong.Parse(digits);
                var field = library.Class.GetField(name);
                Check.That(field != null && field.IsLiteral, "a constant");
                Check.Equal(value, Convert.ToUInt64(field.GetValue(null)), "value");
                if (name.StartsWith(library.Macro + "_ERROR_") || name == library.Macro + "_SUCCESS")
                {
                    var code = ResultCode.Find(codes, (uint)value);
                    Check.That(code != null && code.Name == name && code.Meaning.Length > 0, "a named code with its meaning");
                }
            });
        }
        // The header's own words, and the code that is its wire value.
        Check.That(ResultCode.Find(Korix.ResultCodes, 1413).Meaning.StartsWith("invalid"), "KORIX 1413's meaning");
        Check.Equal("TALMOR_ERROR_INVALID_FILTER_PROC", ResultCode.Find(Talmor.ResultCodes, 1427).Name, "TALMOR 1427");
    }

    [Case]
    static void CallbacksTakeTheConventionTheirTypedefNames()
    {
        foreach (var library in Libraries())
        {
            var text = File.ReadAllText(library.Header);
            var standard = new HashSet<string>(Regex.Matches(text, @"^#define (\w+) __stdcall", RegexOptions.Multiline)
                                                   .Cast<Match>().Select(m => m.Groups[1].Value));
            var typedefs = Regex.Matches(text, @"typedef (\w+)\((\w+)\* (\w+)\)\(([^)]*)\);").Cast<Match>().ToList();
            Check.That(typedefs.Count > 0, "the header's callback types are found");
            Check.Each(typedefs, t => t.Groups[3].Value, t => {
                var type = library.Class.GetNestedType(t.Groups[3].Value);
                Check.That(type != null && type.IsSubclassOf(typeof(Delegate)), "a delegate type");
                var attribute = (UnmanagedFunctionPointerAttribute)Attribute.GetCustomAttribute(
                    type, typeof(UnmanagedFunctionPointerAttribute));
                Check.Equal(standard.Contains(t.Groups[2].Value) ? CallingConvention.StdCall : CallingConvention.Cdecl,
                            attribute.CallingConvention, "convention");
                var cparams = t.Groups[4].Value.Split(',').Select(p => p.Trim()).Where(p => p.Length > 0 && p != "void");
                // Pointers into the library's memory are addresses; the rest as in the exports.
                var expected = cparams.Select(p => Regex.Replace(p, @"\s*\w+$", ""))
                                   .Select(c => c.Contains("*") ? "IntPtr" : Managed(library, c, false));
                var got = type.GetMethod("Invoke").GetParameters().Select(Spelled);
                Check.That(expected.SequenceEqual(got), "parameters " + string.Join(", ", got));
                Check.Equal(Managed(library, t.Groups[1].Value, false), type.GetMethod("Invoke").ReturnType.Name, "result");
            });
        }
    }
}

/* The list file of load_firmware, checked before the library is given its text. */
#ifndef FIRMWARE_LIST_H
#define FIRMWARE_LIST_H

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the firmware list file at `path` (lines "PID=file.hex"; blank lines and lines
   starting with ';' or '#' are skipped) and returns the list text for
   KORIX_UploadD15LoFirmwaresByPID (free() it), or NULL when the file cannot be read.  A hex
   file named with a relative path is taken from the list file's folder.  Every line that
   cannot load (no '=', a product ID that is not hexadecimal, a hex file that cannot be read
   or holds no Intel-hex data records) is reported on standard error with the list's name and
   the line's number, and left out; `*skipped` gets their number, `*usable` the number of
   lines kept. */
char* ReadFirmwareListFile(const char* path, unsigned* usable, unsigned* skipped);

#ifdef __cplusplus
}
#endif

#endif

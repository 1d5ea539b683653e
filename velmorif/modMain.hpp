#pragma once

#include <string>

namespace velmorif {

/// Path of the log file: the environment variable VELMORIF_LOG when set and not empty, else
/// /var/log/VelmorIF.log.
std::string LogFilePath();

/// Turns file logging on for the calling thread when a regular file (not a link) exists at
/// LogFilePath(). Never turns it off.
void InitLogFile();

/// The calling thread's log file name; empty while file logging is off.
const std::string& LogFileName();

/// Sets the calling thread's log file name (empty turns file logging off). For tests.
void SetLogFileName(const std::string& path);

/// Appends "dd.mm.yyyy hh.nn.ss    " (local time), text and CR LF to the log file when file
/// logging is on, in one write. The file is created when missing; a link or anything but a
/// regular file at the path is refused. Raises Error (70 permission denied, 75 path/file access
/// error, 61 disk full) when the line cannot be written.
void LogToFile(const std::string& text);

/// Two upper-case hex digits per byte, each followed by a blank when blank is set.
std::string HexDump(const std::string& bytes, bool blank);

/// The log-file prefix for a local date and time: "dd.mm.yyyy hh.nn.ss    ".
std::string LogLinePrefix(int day, int month, int year, int hour, int minute, int second);

}  // namespace velmorif

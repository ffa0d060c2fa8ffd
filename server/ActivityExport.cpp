#include "ActivityExport.h"

#include <nlohmann/json.hpp>
#include <string_view>

using nlohmann::json;

namespace {

// Columns in the order of the CSV form; a time missing from the record is an empty field.
const char* const kColumns[] = {"ptgid",
                                "pid",
                                "ppid",
                                "pname",
                                "executable",
                                "cmdline",
                                "uid",
                                "start_time",
                                "exit_time",
                                "path",
                                "read",
                                "written",
                                "first_read_time",
                                "first_write_time",
                                "last_write_time"};

// A text as a JSON string. Texts from records are not checked UTF-8; a broken byte becomes
// U+FFFD instead of failing.
void AppendString(const std::string& text, std::string* out) {
  *out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

void AppendTime(const std::optional<std::string>& time, std::string* out) {
  if (time) {
    AppendString(*time, out);
  } else {
    *out += "null";
  }
}

std::optional<std::string> StartTime(const ProcessSummary& p) {
  return p.exec ? p.exec->event_time : std::nullopt;
}

std::optional<std::string> ExitTime(const ProcessSummary& p) {
  return p.exit ? p.exit->event_time : std::nullopt;
}

// A spreadsheet takes a cell that starts with one of these for a formula (a tab or CR may be
// stripped before one), so such a cell gets a leading apostrophe and quotes, as OWASP advises for
// CSV injection: the cell shows its text and runs nothing.
bool LooksLikeFormula(const std::string& text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

void AppendCsvField(const std::string& text, std::string* out) {
  const bool formula = LooksLikeFormula(text);
  if (!formula && text.find_first_of(",\"\r\n\t") == std::string::npos &&
      (text.empty() || (text.front() != ' ' && text.back() != ' '))) {
    *out += text;
    return;
  }
  *out += '"';
  if (formula) *out += '\'';
  for (char c : text) {
    if (c == '"') *out += '"';
    *out += c;
  }
  *out += '"';
}

}  // namespace

void ActivityExport::AppendJsonLine(const ExportRow& row, std::string* out) {
  // The keys in byte order, as a JSON object of them has always been written.
  const ProcessSummary& p = row.process;
  const FileSummary& f = row.file;
  *out += "{\"cmdline\":";
  AppendString(p.cmdline, out);
  *out += ",\"executable\":";
  AppendString(p.executable, out);
  *out += ",\"exit_time\":";
  AppendTime(ExitTime(p), out);
  *out += ",\"first_read_time\":";
  AppendTime(f.first_read_time, out);
  *out += ",\"first_write_time\":";
  AppendTime(f.first_write_time, out);
  *out += ",\"last_write_time\":";
  AppendTime(f.last_write_time, out);
  *out += ",\"path\":";
  AppendString(f.path, out);
  *out += ",\"pid\":" + std::to_string(p.pid);
  *out += ",\"pname\":";
  AppendString(p.pname, out);
  *out += ",\"ppid\":" + std::to_string(p.ppid);
  *out += ",\"ptgid\":" + std::to_string(p.ptgid);
  *out += f.read ? ",\"read\":true" : ",\"read\":false";
  *out += ",\"start_time\":";
  AppendTime(StartTime(p), out);
  *out += ",\"uid\":";
  AppendString(p.uid, out);
  *out += f.written ? ",\"written\":true}\n" : ",\"written\":false}\n";
}

std::string ActivityExport::CsvHeader() {
  std::string out;
  for (const char* column : kColumns) {
    if (column != kColumns[0]) out += ',';
    out += column;
  }
  return out + "\r\n";
}

void ActivityExport::AppendCsvLine(const ExportRow& row, std::string* out) {
  const ProcessSummary& p = row.process;
  const FileSummary& f = row.file;
  auto text = [out](const std::string& value) {
    AppendCsvField(value, out);
    *out += ',';
  };
  auto time = [&text, out](const std::optional<std::string>& value) {
    if (value) return text(*value);
    *out += ',';
  };
  *out +=
      std::to_string(p.ptgid) + ',' + std::to_string(p.pid) + ',' + std::to_string(p.ppid) + ',';
  text(p.pname);
  text(p.executable);
  text(p.cmdline);
  text(p.uid);
  time(StartTime(p));
  time(ExitTime(p));
  text(f.path);
  *out += f.read ? "1," : "0,";
  *out += f.written ? "1," : "0,";
  time(f.first_read_time);
  time(f.first_write_time);
  time(f.last_write_time);
  out->back() = '\r';
  *out += '\n';
}

#include "ActivityExport.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Columns in the order of both forms; a time missing from the record is null / an empty field.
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

json OptText(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

json RowJson(const ExportRow& row) {
  const ProcessSummary& p = row.process;
  const FileSummary& f = row.file;
  return json{{"ptgid", p.ptgid},
              {"pid", p.pid},
              {"ppid", p.ppid},
              {"pname", p.pname},
              {"executable", p.executable},
              {"cmdline", p.cmdline},
              {"uid", p.uid},
              {"start_time", p.exec ? OptText(p.exec->event_time) : json(nullptr)},
              {"exit_time", p.exit ? OptText(p.exit->event_time) : json(nullptr)},
              {"path", f.path},
              {"read", f.read},
              {"written", f.written},
              {"first_read_time", OptText(f.first_read_time)},
              {"first_write_time", OptText(f.first_write_time)},
              {"last_write_time", OptText(f.last_write_time)}};
}

std::string CsvField(const json& value) {
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_boolean()) {
    text = value.get<bool>() ? "1" : "0";
  } else if (!value.is_null()) {
    text = value.dump();
  }
  if (text.find_first_of(",\"\r\n") == std::string::npos &&
      (text.empty() || (text.front() != ' ' && text.back() != ' '))) {
    return text;
  }
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

std::string ActivityExport::JsonLines(const std::vector<ExportRow>& rows) {
  std::string out;
  for (const auto& row : rows) {
    // Texts from records are not checked UTF-8; a broken byte becomes U+FFFD instead of failing.
    out += RowJson(row).dump(-1, ' ', false, json::error_handler_t::replace);
    out += '\n';
  }
  return out;
}

std::string ActivityExport::Csv(const std::vector<ExportRow>& rows) {
  std::string out;
  for (const char* column : kColumns) {
    if (column != kColumns[0]) out += ',';
    out += column;
  }
  out += "\r\n";
  for (const auto& row : rows) {
    const json values = RowJson(row);
    bool first = true;
    for (const char* column : kColumns) {
      if (!first) out += ',';
      first = false;
      out += CsvField(values.at(column));
    }
    out += "\r\n";
  }
  return out;
}

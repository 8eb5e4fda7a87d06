/*
 * Splits CSV text into records in a single forward pass and writes fields back with quotes where
 * needed. The reader keeps a byte position and a running line count between calls to Next, and a
 * failure moves the position to the end so that later calls return false. The writer holds no
 * state and appends to the caller's string.
 */
#include "platform/base/csv.h"

namespace tarvex::platform {

CsvReader::CsvReader(std::string_view input, std::size_t fieldLimit)
    : text(input), maxFields(fieldLimit) {
  if (this->text.starts_with("\xEF\xBB\xBF")) pos = 3;
}

// Returns false so that Next can pass the result straight on. It also overwrites recordLine, which
// makes Line() report the fault rather than the record's start.
bool CsvReader::fail(std::size_t at, std::string_view problem) {
  recordLine = at;
  err = Error::New("csv: line " + std::to_string(at) + ": " + std::string(problem));
  pos = text.size();
  return false;
}

bool CsvReader::Next(std::vector<std::string>& fields) {
  if (!err.ok() || pos >= text.size()) return false;
  recordLine = line;
  std::size_t n = 0;
  // Each turn reads one field and the separator after it.
  for (;;) {
    // Tested before a field is read: with a limit of 3, "a,b,c" passes and "a,b,c,d" fails as the
    // fourth begins.
    if (n == maxFields) {
      return fail(recordLine, "more than " + std::to_string(maxFields) + " fields");
    }
    if (n == fields.size()) fields.emplace_back();
    std::string& f = fields[n++];
    f.clear();
    if (pos < text.size() && text[pos] == '"') {
      // Line ends inside the quotes advance line, so the opening line is kept for the error.
      const std::size_t opened = line;
      ++pos;
      for (;;) {
        const std::size_t q = text.find('"', pos);
        if (q == std::string_view::npos) return fail(opened, "quoted field not closed");
        const std::string_view part = text.substr(pos, q - pos);
        // At i == 0 the byte before is a quote, so an LF there cannot be the second half of a
        // CRLF.
        for (std::size_t i = 0; i < part.size(); ++i) {
          // Line ends inside quotes count as lines too: CRLF and a lone CR as one each.
          if (part[i] == '\n' && (i == 0 || part[i - 1] != '\r')) ++line;
          if (part[i] == '\r') ++line;
        }
        f.append(part);
        pos = q + 1;
        if (pos < text.size() && text[pos] == '"') {
          f.push_back('"');
          ++pos;
          continue;
        }
        break;
      }
      if (pos < text.size() && text[pos] != ',' && text[pos] != '\r' && text[pos] != '\n') {
        return fail(line, "text after the closing quote of a field");
      }
    } else {
      const std::size_t end = text.find_first_of(",\r\n\"", pos);
      const std::size_t stop = end == std::string_view::npos ? text.size() : end;
      if (stop < text.size() && text[stop] == '"') {
        return fail(line, "a quote inside a field that does not begin with one");
      }
      f.append(text.substr(pos, stop - pos));
      pos = stop;
    }
    if (pos >= text.size()) break;
    const char sep = text[pos++];
    // Going round again after a comma makes "a," at the end of the text yield two fields, the last
    // one empty.
    if (sep == ',') continue;
    // A line end: CRLF, LF or a lone CR.
    if (sep == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    ++line;
    break;
  }
  // Drops strings left over from a longer earlier record.
  fields.resize(n);
  return true;
}

void AppendCsvField(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void AppendCsvRecord(std::string& out, std::span<const std::string_view> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendCsvField(out, fields[i]);
  }
  out.append("\r\n");
}

void AppendCsvRecord(std::string& out, std::initializer_list<std::string_view> fields) {
  // The explicit span selects the other overload; passing fields itself would call this function
  // again.
  AppendCsvRecord(out, std::span<const std::string_view>(fields.begin(), fields.size()));
}

}  // namespace tarvex::platform

// CSV as RFC 4180 has it: a reader that goes through a table record by record, and a writer
// that appends records to a caller's buffer.
//
// Reader:
//   CsvReader r(body);                      // a leading UTF-8 byte order mark is skipped
//   std::vector<std::string> fields;
//   while (r.Next(fields)) use(r.Line(), fields);
//   if (!r.Err().ok()) refuse(r.Err());
//
// Writer:
//   std::string out;
//   AppendCsvRecord(out, {"country", "city"});   // country,city\r\n
//   AppendCsvRecord(out, {"FR", "Saint-\"X\""}); // FR,"Saint-""X"""\r\n
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/errors.h"

namespace tarvex::platform {

// CsvReader
// Reads the records of `text` one at a time. Fields are separated by ",", records end at CRLF,
// LF or a lone CR (spreadsheets write all three); a record that ends the text needs no line
// end. A field in double quotes may hold commas, line ends and quotes (written twice); outside
// quotes a field is the bytes as they are, spaces included. The bytes are not checked for
// UTF-8. Errors stop the reading: a quote inside an unquoted field, text after a closing
// quote, a quote left open at the end, or a record of more than `maxFields` fields.
// The text must outlive the reader.
class CsvReader {
 public:
  static constexpr std::size_t kDefaultMaxFields = 256;

  explicit CsvReader(std::string_view text, std::size_t maxFields = kDefaultMaxFields);

  // CsvReader::Next()
  // The next record's fields in `fields` (replacing what it held, reusing its strings);
  // false at the end of the text or at an error (see `Err`). An empty line is a record of one
  // empty field.
  bool Next(std::vector<std::string>& fields);

  // The line (1-based, counting the line ends outside quotes and inside them) on which the
  // record that `Next` last gave began, or on which the error lies.
  std::size_t Line() const { return recordLine; }

  // The error that ended the reading; empty while there is none. Its text reads
  // "csv: line N: " and the problem.
  const Error& Err() const { return err; }

 private:
  bool fail(std::size_t line, std::string_view problem);

  std::string_view text;
  std::size_t pos = 0;
  std::size_t line = 1;        // the line at `pos`
  std::size_t recordLine = 0;  // the line where the last record began
  std::size_t maxFields;
  Error err;
};

// AppendCsvField()
// `field` as one CSV field: as it is, or in double quotes (inner quotes doubled) when it holds
// a comma, a quote, a CR or an LF.
void AppendCsvField(std::string& out, std::string_view field);

// AppendCsvRecord()
// The fields joined by commas, each as `AppendCsvField` writes it, and CRLF.
void AppendCsvRecord(std::string& out, std::span<const std::string_view> fields);
void AppendCsvRecord(std::string& out, std::initializer_list<std::string_view> fields);

}  // namespace tarvex::platform

// JSON reading and writing with the exact behaviour the configuration files,
// the cloud answers and the cache depend on (the rules of Go's encoding/json):
//
//   * Parse: the whole input is one value, white space around it allowed.
//     ParseFirst: only the first value counts, whatever follows is ignored
//     (the cloud envelope); an empty body fails with "EOF", a body cut off
//     inside the value with "unexpected EOF".
//   * Syntax errors read "invalid character 'x' looking for beginning of
//     value", "unexpected end of JSON input", ...; nesting deeper than 10000
//     fails with "... exceeded max depth". Nothing here recurses on the input's
//     depth, so any nesting fails cleanly.
//   * Strings are decoded; invalid UTF-8 and lone surrogate escapes become
//     U+FFFD. Numbers keep their literal text. Objects keep every member in
//     input order, duplicates included.
//   * Records (C++ structs with a json::Record field table) are read with
//     Unmarshal/DecodeFirst and written with Marshal/MarshalIndent.
//
// The parts, one concern each:
//   json_value.h   the document a text parses into
//   json_parse.h   text to document (syntax checked by json_scanner.h)
//   json_writer.h  document or stream to text, escaped as Go's encoder does
//   json_record.h  records to and from JSON through their field tables
// Include this header, not the parts.
#pragma once

#include "json/json_parse.h"
#include "json/json_record.h"
#include "json/json_value.h"
#include "json/json_writer.h"

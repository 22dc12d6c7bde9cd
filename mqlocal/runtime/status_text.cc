/*
 * Turns a status code into text by one lookup in a fixed table that pairs each code with its
 * symbolic name and a piece of advice. StatusName and StatusAdvice both go through Find, so they
 * agree on which codes are known. A code without a row is no failure: the name falls back to the
 * bare hex number and the advice to an empty string. The table is constant and the results are
 * strings of the caller's own, so calls share no changing state and may come in any order.
 */
#include "runtime/status_text.h"

#include <cstdio>

namespace mqlocal {
namespace {

// One row of the table, filled by position, so the order of the fields must match the rows below.
struct StatusText {
  HRESULT code;
  const char* name;
  // Never null, since StatusAdvice builds a std::string from it; a code with nothing to mend has
  // "" instead. The texts start in lower case and end with a full stop.
  const char* advice;
};

// The rows may stand in any order, but a code listed twice would only ever give its first row. A
// status added to the runtime needs a row here, or it is shown as a bare number without advice.
const StatusText kStatuses[] = {
    {MQ_OK, "MQ_OK", ""},
    {MQ_INFORMATION_PROPERTY, "MQ_INFORMATION_PROPERTY", "some message property was ignored."},
    {MQ_INFORMATION_PROPERTY_IGNORED, "MQ_INFORMATION_PROPERTY_IGNORED", "the property was ignored."},
    {MQ_ERROR, "MQ_ERROR", "the runtime failed."},
    {MQ_ERROR_PROPERTY, "MQ_ERROR_PROPERTY", "a message property is not valid."},
    {MQ_ERROR_QUEUE_NOT_FOUND, "MQ_ERROR_QUEUE_NOT_FOUND",
     "there is no such queue in the store; create it with 'mqlocal create PATH' or check the name with 'mqlocal "
     "list'."},
    {MQ_ERROR_QUEUE_EXISTS, "MQ_ERROR_QUEUE_EXISTS",
     "a queue of that name already exists; use it as it is, or pass --if-absent to accept an existing queue."},
    {MQ_ERROR_INVALID_PARAMETER, "MQ_ERROR_INVALID_PARAMETER", "an argument of the call is not valid."},
    {MQ_ERROR_INVALID_HANDLE, "MQ_ERROR_INVALID_HANDLE", "the queue handle is not open."},
    {MQ_ERROR_SHARING_VIOLATION, "MQ_ERROR_SHARING_VIOLATION",
     "another opener holds the queue for exclusive receive (or this open asked for exclusive receive while others "
     "receive); wait until it closes the queue."},
    {MQ_ERROR_SERVICE_NOT_AVAILABLE, "MQ_ERROR_SERVICE_NOT_AVAILABLE", "the queue store cannot be used."},
    {MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, "MQ_ERROR_ILLEGAL_QUEUE_PATHNAME",
     "the queue path is malformed; write it as private$\\NAME (or NAME for a public queue), with no further "
     "backslash."},
    {MQ_ERROR_ILLEGAL_PROPERTY_VALUE, "MQ_ERROR_ILLEGAL_PROPERTY_VALUE",
     "a message property has a value out of range."},
    {MQ_ERROR_ILLEGAL_PROPERTY_VT, "MQ_ERROR_ILLEGAL_PROPERTY_VT", "a message property has the wrong type code."},
    {MQ_ERROR_BUFFER_OVERFLOW, "MQ_ERROR_BUFFER_OVERFLOW",
     "the message body is larger than the buffer given; the message stays on the queue."},
    {MQ_ERROR_IO_TIMEOUT, "MQ_ERROR_IO_TIMEOUT",
     "no message arrived within the timeout; send one first, or wait longer with --timeout MS."},
    {MQ_ERROR_ILLEGAL_CURSOR_ACTION, "MQ_ERROR_ILLEGAL_CURSOR_ACTION", "cursors are not supported."},
    {MQ_ERROR_ILLEGAL_FORMATNAME, "MQ_ERROR_ILLEGAL_FORMATNAME",
     "the format name is malformed; write it as DIRECT=OS:.\\private$\\NAME."},
    {MQ_ERROR_UNSUPPORTED_FORMATNAME_OPERATION, "MQ_ERROR_UNSUPPORTED_FORMATNAME_OPERATION",
     "the local runtime serves only direct format names (DIRECT=OS:... or DIRECT=TCP:...) without subqueues."},
    {MQ_ERROR_ACCESS_DENIED, "MQ_ERROR_ACCESS_DENIED", "the queue was not opened for this operation."},
    {MQ_ERROR_INSUFFICIENT_RESOURCES, "MQ_ERROR_INSUFFICIENT_RESOURCES",
     "the message is too large (a body holds at most 4 MB) or resources ran out."},
    {MQ_ERROR_MESSAGE_STORAGE_FAILED, "MQ_ERROR_MESSAGE_STORAGE_FAILED",
     "the queue store could not be read or written."},
    {MQ_ERROR_ILLEGAL_PROPID, "MQ_ERROR_ILLEGAL_PROPID", "a message property id is unknown."},
    {MQ_ERROR_ILLEGAL_PROPERTY_SIZE, "MQ_ERROR_ILLEGAL_PROPERTY_SIZE", "a message property has the wrong size."},
    {MQ_ERROR_PROPERTY_NOTALLOWED, "MQ_ERROR_PROPERTY_NOTALLOWED", "a message property is not allowed here."},
    {MQ_ERROR_INSUFFICIENT_PROPERTIES, "MQ_ERROR_INSUFFICIENT_PROPERTIES", "a needed message property is missing."},
    {MQ_ERROR_UNSUPPORTED_ACCESS_MODE, "MQ_ERROR_UNSUPPORTED_ACCESS_MODE", "the access or share mode is not valid."},
    {MQ_ERROR_TRANSACTION_USAGE, "MQ_ERROR_TRANSACTION_USAGE", "the local runtime supports no transactions."},
    {MQ_ERROR_STALE_HANDLE, "MQ_ERROR_STALE_HANDLE", "the queue handle is stale."},
    {MQ_ERROR_QUEUE_DELETED, "MQ_ERROR_QUEUE_DELETED", "the queue was deleted while it was open."},
    {MQ_ERROR_LABEL_TOO_LONG, "MQ_ERROR_LABEL_TOO_LONG", "the label is too long; it holds at most 249 UTF-16 units."},
    {MQ_ERROR_LABEL_BUFFER_TOO_SMALL, "MQ_ERROR_LABEL_BUFFER_TOO_SMALL",
     "the label is longer than the buffer given; the message stays on the queue."},
    {MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE, "MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE",
     "the queue is on another computer; the local runtime reaches only this computer (., localhost, this host's name "
     "or a loopback address)."},
    {MQ_ERROR_MESSAGE_NOT_FOUND, "MQ_ERROR_MESSAGE_NOT_FOUND", "there is no such message."},
};

// Scans the table from the top, which is short enough to need no index. The pointer returned is
// into the static table, so it stays valid after the call; null means the code has no row, and
// both callers test for that.
const StatusText* Find(HRESULT hr) {
  for (const StatusText& s : kStatuses) {
    if (s.code == hr) return &s;
  }
  return nullptr;
}

}  // namespace

std::string StatusName(HRESULT hr) {
  char hex[16];
  // The cast gives %X the unsigned value it expects. Eight digits with the prefix and the
  // terminator take 11 bytes, within the 16 of the buffer.
  std::snprintf(hex, sizeof hex, "0x%08X", unsigned(hr));
  const StatusText* s = Find(hr);
  return s ? std::string(s->name) + " (" + hex + ")" : std::string(hex);
}

std::string StatusAdvice(HRESULT hr) {
  const StatusText* s = Find(hr);
  // MQ_OK gives an empty string just as an unknown code does, so empty advice does not tell the
  // two apart.
  return s ? s->advice : "";
}

}  // namespace mqlocal

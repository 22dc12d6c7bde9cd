// A small program that uses the four calls the way the process tests need:
//   receive-all FORMATNAME IDLE_MS [MAX]
//                                       print each body received until IDLE_MS pass without one,
//                                       or MAX were received
//   receive-one FORMATNAME TIMEOUT_MS   print "ready", then the body of one message
//   hold-exclusive FORMATNAME           open for exclusive receive, print "held" and sleep
//   send-stream FORMATNAME express|recoverable
//                                       send "0", "1", ... for ever, printing each number
//                                       once its send has returned
//   send FORMATNAME COUNT express|recoverable
//                                       send COUNT messages through one handle, print "sent"
//   fill FORMATNAME SIZE MAX            send "0", "1", ... recoverable, each padded to SIZE bytes through one
//                                       handle until a send fails, or MAX went; print "sent N STATUS"
//   hold-write-lock DATABASE [ATTACHED] take the write lock of a SQLite database (and of the
//                                       database attached to it), print "locked" and sleep
//                                       holding it
//   hold-byte-locks FILE START COUNT    take a write lock of the process's (fcntl F_SETLK) on
//                                       COUNT bytes of FILE from START, print "locked" and
//                                       sleep holding it
// Lines go out with write(2) at once, so the parent sees them even if this
// process is killed.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <sqlite3.h>

#include "mqrt/mqrt.h"
#include "receive_record.h"

namespace {

std::u16string Widen(const char* s) {
  std::u16string out;
  for (; *s; ++s) out.push_back(char16_t(static_cast<unsigned char>(*s)));  // ASCII names only
  return out;
}

void Line(const std::string& text) {
  std::string line = text + "\n";
  if (write(1, line.data(), line.size()) < 0) _exit(3);
}

void Fail(const char* what, HRESULT hr) {
  char buf[64];
  snprintf(buf, sizeof buf, "%s failed 0x%08X", what, unsigned(hr));
  Line(buf);
  exit(1);
}

HRESULT ReceiveBody(QUEUEHANDLE q, uint32_t timeout, std::string* body) {
  mqlocal::ReceiveRecord record(65536);
  HRESULT hr = record.Receive(q, timeout);
  if (hr == MQ_OK) *body = record.body();
  return hr;
}

uint8_t DeliveryOf(const char* word) {
  return strcmp(word, "recoverable") == 0 ? MQMSG_DELIVERY_RECOVERABLE : MQMSG_DELIVERY_EXPRESS;
}

HRESULT SendBody(QUEUEHANDLE q, const std::string& body, uint8_t delivery) {
  MSGPROPID ids[] = {PROPID_M_BODY, PROPID_M_DELIVERY};
  MQPROPVARIANT vars[2] = {};
  vars[0].vt = VT_VECTOR | VT_UI1;
  vars[0].caub.cElems = uint32_t(body.size());
  vars[0].caub.pElems = reinterpret_cast<uint8_t*>(const_cast<char*>(body.data()));
  vars[1].vt = VT_UI1;
  vars[1].bVal = delivery;
  MQMSGPROPS props = {2, ids, vars, nullptr};
  return MQSendMessage(q, &props, MQ_NO_TRANSACTION);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string verb = argv[1];
  std::u16string name = Widen(argv[2]);
  QUEUEHANDLE q = nullptr;
  HRESULT hr;

  if (verb == "receive-all" && (argc == 4 || argc == 5)) {
    uint32_t idle = uint32_t(atoi(argv[3]));
    long left = argc == 5 ? atol(argv[4]) : -1;
    if ((hr = MQOpenQueue(name.c_str(), MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &q)) != MQ_OK) Fail("open", hr);
    Line("ready");
    std::string body;
    while (left != 0 && (hr = ReceiveBody(q, idle, &body)) == MQ_OK) {
      Line(body);
      --left;
    }
    if (left == 0) hr = MQ_ERROR_IO_TIMEOUT;
    if (hr != MQ_ERROR_IO_TIMEOUT) Fail("receive", hr);
    MQCloseQueue(q);
    return 0;
  }
  if (verb == "receive-one" && argc == 4) {
    if ((hr = MQOpenQueue(name.c_str(), MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &q)) != MQ_OK) Fail("open", hr);
    Line("ready");
    std::string body;
    if ((hr = ReceiveBody(q, uint32_t(strtoul(argv[3], nullptr, 10)), &body)) != MQ_OK) Fail("receive", hr);
    Line(body);
    MQCloseQueue(q);
    return 0;
  }
  if (verb == "hold-exclusive" && argc == 3) {
    if ((hr = MQOpenQueue(name.c_str(), MQ_RECEIVE_ACCESS, MQ_DENY_RECEIVE_SHARE, &q)) != MQ_OK) Fail("open", hr);
    Line("held");
    for (;;) pause();
  }
  if (verb == "send-stream" && argc == 4) {
    uint8_t delivery = DeliveryOf(argv[3]);
    for (unsigned long i = 0;; ++i) {
      std::string body = std::to_string(i);
      if ((hr = MQOpenQueue(name.c_str(), MQ_SEND_ACCESS, MQ_DENY_NONE, &q)) != MQ_OK) Fail("open", hr);
      if ((hr = SendBody(q, body, delivery)) != MQ_OK) Fail("send", hr);
      MQCloseQueue(q);
      Line(body);
    }
  }
  if (verb == "send" && argc == 5) {
    uint8_t delivery = DeliveryOf(argv[4]);
    long count = atol(argv[3]);
    if ((hr = MQOpenQueue(name.c_str(), MQ_SEND_ACCESS, MQ_DENY_NONE, &q)) != MQ_OK) Fail("open", hr);
    for (long i = 0; i < count; ++i) {
      if ((hr = SendBody(q, "message " + std::to_string(i), delivery)) != MQ_OK) Fail("send", hr);
    }
    MQCloseQueue(q);
    Line("sent");
    return 0;
  }
  if (verb == "fill" && argc == 5) {
    size_t size = strtoul(argv[3], nullptr, 10);
    long max = atol(argv[4]);
    if ((hr = MQOpenQueue(name.c_str(), MQ_SEND_ACCESS, MQ_DENY_NONE, &q)) != MQ_OK) Fail("open", hr);
    long sent = 0;
    hr = MQ_OK;
    for (; sent < max; ++sent) {
      std::string body = std::to_string(sent);
      if (body.size() < size) body.resize(size, 'x');
      // Recoverable: those fill the disk, express ones the memory.
      if ((hr = SendBody(q, body, MQMSG_DELIVERY_RECOVERABLE)) != MQ_OK) break;
    }
    MQCloseQueue(q);
    char buf[64];
    snprintf(buf, sizeof buf, "sent %ld 0x%08X", sent, unsigned(hr));
    Line(buf);
    return 0;
  }
  if (verb == "hold-byte-locks" && argc == 5) {
    int fd = open(argv[2], O_RDWR | O_CLOEXEC);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = atol(argv[3]);
    fl.l_len = atol(argv[4]);
    if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) {
      Line(std::string("lock failed: ") + strerror(errno));
      return 1;
    }
    Line("locked");
    for (;;) pause();
  }
  if (verb == "hold-write-lock") {
    sqlite3* db = nullptr;
    const std::string attach = argc > 3 ? std::string("ATTACH DATABASE '") + argv[3] + "' AS attached" : "SELECT 1";
    if (sqlite3_open_v2(argv[2], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(db, 10000) != SQLITE_OK ||
        sqlite3_exec(db, attach.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      Line(std::string("lock failed: ") + sqlite3_errmsg(db));
      return 1;
    }
    Line("locked");
    for (;;) pause();
  }
  return 2;
}

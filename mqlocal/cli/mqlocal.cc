// mqlocal: manages and inspects the local queue store. The administrative
// verbs (create, delete, list, purge, check, compact) work on the store
// directly; send and receive go through the four runtime calls, as any
// program would.
#include <errno.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mqrt/mqrt.h"
#include "receive_record.h"
#include "runtime/format_name.h"
#include "runtime/status_text.h"
#include "store/diagnosis.h"
#include "store/filename.h"
#include "store/names.h"
#include "store/store.h"
#include "store/store_dir.h"

using namespace mqlocal;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitQueueError = 1;
constexpr int kExitUsage = 2;

// Every verb that names a queue takes its path (private$\orders, or NAME for
// a public queue) or a direct format name of this computer
// (DIRECT=OS:.\private$\orders), either way.
const char kQueueForms[] =
    "The queue may be given by its path (private$\\orders) or by a direct format name\n"
    "of this computer (DIRECT=OS:.\\private$\\orders); quote either with single quotes.\n";

struct Verb {
  const char* name;
  const char* usage;
  const char* help;
  int (*run)(const std::vector<std::string>& args);
};

const Verb* FindVerb(const std::string& name);

int Usage(const char* verb, const std::string& problem) {
  const Verb* v = FindVerb(verb);
  std::fprintf(stderr, "mqlocal %s: %s\nusage: %s\n", verb, problem.c_str(), v ? v->usage : "mqlocal VERB ...");
  return kExitUsage;
}

// An argument as messages echo it: whole when short, else its start and
// its length, so that a huge argument does not flood the terminal.
std::string Shown(const std::string& text) {
  constexpr size_t kMaxShown = 120, kShownStart = 60;
  if (text.size() <= kMaxShown) return text;
  size_t cut = kShownStart;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " bytes in all)";
}

// A store that cannot be used, in the store's own words, which say what to do.
int StoreError(const char* verb, HRESULT hr, const std::string& problem) {
  std::fprintf(stderr, "mqlocal %s: %s: %s\n", verb, StatusName(hr).c_str(), problem.c_str());
  return kExitQueueError;
}

int QueueError(const char* verb, HRESULT hr, const std::string& about) {
  std::string advice = StatusAdvice(hr);
  std::fprintf(stderr, "mqlocal %s: %s%s%s%s%s\n", verb, about.c_str(), about.empty() ? "" : ": ",
               StatusName(hr).c_str(), advice.empty() ? "" : ": ", advice.c_str());
  // The status alone cannot tell a full disk from a damaged store: look.
  std::string dir, error;
  if ((hr == MQ_ERROR_SERVICE_NOT_AVAILABLE || hr == MQ_ERROR_MESSAGE_STORAGE_FAILED) &&
      ResolveStoreDirectory(&dir, &error)) {
    std::string diagnosis = DiagnoseStore(dir);
    if (!diagnosis.empty()) std::fprintf(stderr, "mqlocal %s: %s\n", verb, diagnosis.c_str());
  }
  return kExitQueueError;
}

// Splits arguments into positionals and --options; `with_value` lists the
// options that take a value, and "--" ends the options. False (after
// printing why) on an unknown option or one given twice.
struct Parsed {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;
  bool help = false;
  bool Has(const std::string& name) const {
    for (auto& o : options)
      if (o.first == name) return true;
    return false;
  }
  const std::string* Value(const std::string& name) const {
    const std::string* v = nullptr;
    for (auto& o : options)
      if (o.first == name) v = &o.second;
    return v;
  }
};

bool Parse(const char* verb, const std::vector<std::string>& args, const std::vector<std::string>& flags,
           const std::vector<std::string>& with_value, Parsed* out) {
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_ended) {
      out->positional.push_back(a);
      continue;
    }
    if (a == "--") {  // what follows is positional, even when it starts with --
      options_ended = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      out->help = true;
      continue;
    }
    if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      bool is_flag = false, takes_value = false;
      for (auto& f : flags) is_flag |= f == a;
      for (auto& f : with_value) takes_value |= f == a;
      if ((is_flag || takes_value) && out->Has(a)) {  // the last value would silently win
        Usage(verb, "give " + a + " once");
        return false;
      }
      if (is_flag) {
        out->options.emplace_back(a, "");
      } else if (takes_value) {
        if (i + 1 >= args.size()) {
          Usage(verb, a + " needs a value");
          return false;
        }
        out->options.emplace_back(a, args[++i]);
      } else {
        Usage(verb, "unknown option " + Shown(a));
        return false;
      }
      continue;
    }
    out->positional.push_back(a);
  }
  return true;
}

int PrintHelp(const char* verb) {
  const Verb* v = FindVerb(verb);
  std::printf("usage: %s\n\n%s", v->usage, v->help);
  if (std::strstr(v->usage, "PATH") != nullptr || std::strstr(v->usage, "FORMATNAME") != nullptr) {
    std::printf("%s", kQueueForms);
  }
  std::printf("Options end at '--'.\n");
  return kExitOk;
}

// Opens the store for the administrative verbs, explaining any failure.
std::unique_ptr<Store> OpenStore(const char* verb) {
  std::string dir, error;
  std::unique_ptr<Store> store;
  HRESULT hr = MQ_ERROR_SERVICE_NOT_AVAILABLE;
  if (ResolveStoreDirectory(&dir, &error) && (hr = PrepareStoreDirectory(dir, &error)) == MQ_OK) {
    hr = Store::Open(dir, &store, &error);
  }
  if (hr != MQ_OK) {
    StoreError(verb, hr, error);
    return nullptr;
  }
  return store;
}

// Explains why the runtime found the store unusable, in the store's own
// words; makes no directory of its own.
std::string StoreProblem() {
  std::string dir, error;
  std::unique_ptr<Store> store;
  if (ResolveStoreDirectory(&dir, &error) && CheckStoreDirectory(dir, &error) == MQ_OK) {
    Store::Open(dir, &store, &error);
  }
  return error;
}

// For the verbs that never make a store (list, receive, delete, purge): true,
// with the store directory in *dir, when there is none yet (no directory,
// or one without a database), which they report without making one. False when
// there is one to open, or after printing why the directory cannot be used
// (*code set).
bool NoStoreYet(const char* verb, std::string* dir, int* code) {
  std::string error;
  *code = kExitOk;
  if (!ResolveStoreDirectory(dir, &error)) {
    *code = StoreError(verb, MQ_ERROR_SERVICE_NOT_AVAILABLE, error);
    return false;
  }
  struct stat st;
  if (stat(dir->c_str(), &st) != 0 && errno == ENOENT) return true;
  if (CheckStoreDirectory(*dir, &error) != MQ_OK) {
    *code = StoreError(verb, MQ_ERROR_SERVICE_NOT_AVAILABLE, error);
    return false;
  }
  return lstat(DatabasePath(*dir).c_str(), &st) != 0 && errno == ENOENT;
}

// The failure of a queue call that opened `name`: the store's own words
// when the store itself is unusable.
int OpenError(const char* verb, HRESULT hr, const std::string& name) {
  if (hr == MQ_ERROR_SERVICE_NOT_AVAILABLE || hr == MQ_ERROR_MESSAGE_STORAGE_FAILED) {
    std::string problem = StoreProblem();
    if (!problem.empty()) return StoreError(verb, hr, problem);
  }
  return QueueError(verb, hr, "opening " + Shown(name));
}

// True for an argument written as a format name (FORM=...) rather than a
// queue path, whose first backslash comes after an '='.
bool IsFormatName(const std::string& text) {
  size_t eq = text.find('='), slash = text.find('\\');
  return eq != std::string::npos && eq > 0 && (slash == std::string::npos || eq < slash);
}

// A queue name that a shell made of a path written without single quotes:
// a public queue named private... is what is left of private$\NAME once an
// unquoted word loses its backslash (private$NAME) or a double-quoted one
// its $NAME (private). Empty when the name looks as meant.
std::string ShellDamage(const QueueName& name) {
  constexpr std::string_view kPrivate = "private";
  if (StartsWithNoCase(name.key, kPrivatePrefix) || !StartsWithNoCase(name.key, kPrivate)) return "";
  std::string rest = name.display.substr(kPrivate.size());
  if (!rest.empty() && rest[0] == '$') rest.erase(0, 1);
  return "the public queue name '" + name.display +
         "' looks like a private queue's path that the shell took apart (an unquoted word loses its backslash, a "
         "double-quoted one its $NAME); quote the path with single quotes: 'private$\\" +
         (rest.empty() ? std::string("NAME") : rest) + "'";
}

// The queue an argument names, given as a path (private$\orders, or NAME for
// a public queue, optionally behind this computer's name) or as a direct
// format name of this computer (DIRECT=OS:.\private$\orders). True with
// *name, and with *format_name (when given) the format name to open it by;
// else false after printing why, with *exit_code.
bool ParseQueueArg(const char* verb, const std::string& text, QueueName* name, std::u16string* format_name,
                   int* exit_code) {
  std::string why;
  HRESULT hr;
  std::u16string units;
  bool is_format_name = IsFormatName(text);
  if (!Utf8ToUtf16(text, &units)) {
    *exit_code = Usage(verb, "'" + Shown(text) + "' is not valid UTF-8");
    return false;
  }
  if (is_format_name) {
    hr = ParseFormatName(units.c_str(), name);
    if (hr == MQ_ERROR_ILLEGAL_FORMATNAME && text.find('\\') == std::string::npos) {
      why =
          "a format name holds backslashes (DIRECT=OS:.\\private$\\NAME), which an unquoted shell word loses; "
          "quote it with single quotes";
    }
  } else {
    hr = ParseQueuePath(text, name, &why);
  }
  if (hr != MQ_OK) {
    std::string about = (is_format_name ? "format name '" : "queue path '") + Shown(text) + "'";
    if (why.empty()) {
      *exit_code = QueueError(verb, hr, about);
    } else {
      std::fprintf(stderr, "mqlocal %s: %s: %s: %s\n", verb, about.c_str(), StatusName(hr).c_str(), why.c_str());
      *exit_code = kExitQueueError;
    }
    return false;
  }
  std::string damage = ShellDamage(*name);
  if (!damage.empty()) {
    *exit_code = Usage(verb, damage);
    return false;
  }
  if (format_name != nullptr) {
    if (is_format_name) {
      *format_name = std::move(units);
    } else {
      Utf8ToUtf16("DIRECT=OS:.\\" + name->display, format_name);
    }
  }
  return true;
}

// The one PATH or FORMATNAME argument of a verb.
bool OneQueueArg(const char* verb, const Parsed& p, QueueName* name, std::u16string* format_name, int* exit_code) {
  if (p.positional.size() != 1) {
    *exit_code = Usage(verb, p.positional.empty() ? "missing PATH" : "too many arguments");
    return false;
  }
  return ParseQueueArg(verb, p.positional[0], name, format_name, exit_code);
}

bool ParseUnsigned(const std::string& text, unsigned long max, unsigned long* out) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (v > max) return false;
  *out = v;
  return true;
}

bool ToUtf16(const char* verb, const std::string& what, const std::string& text, std::u16string* out, int* code) {
  if (!Utf8ToUtf16(text, out)) {
    *code = Usage(verb, what + " is not valid UTF-8");
    return false;
  }
  return true;
}

int RunCreate(const std::vector<std::string>& args) {
  Parsed p;
  if (!Parse("create", args, {"--if-absent", "--quiet"}, {"--label"}, &p)) return kExitUsage;
  if (p.help) return PrintHelp("create");
  QueueName name;
  int code;
  if (!OneQueueArg("create", p, &name, nullptr, &code)) return code;
  const std::string* label = p.Value("--label");
  if (label) {
    std::u16string units;
    if (!ToUtf16("create", "the label", *label, &units, &code)) return code;
    if (units.size() > kMaxQueueLabelUnits) {
      return Usage("create", "a queue label holds at most " + std::to_string(kMaxQueueLabelUnits) +
                                 " UTF-16 units; this one has " + std::to_string(units.size()));
    }
  }
  auto store = OpenStore("create");
  if (!store) return kExitQueueError;
  HRESULT hr = store->CreateQueue(name, label ? *label : "");
  bool quiet = p.Has("--quiet");
  if (hr == MQ_ERROR_QUEUE_EXISTS && p.Has("--if-absent")) {
    if (!quiet) std::printf("%s exists already; left as it was\n", name.display.c_str());
    return kExitOk;
  }
  if (hr != MQ_OK) return QueueError("create", hr, "queue " + name.display);
  if (!quiet) std::printf("created %s\n", name.display.c_str());
  return kExitOk;
}

// The store for delete and purge, which need a queue that is there: none
// when there is no store yet, after saying so, so that they make none.
std::unique_ptr<Store> OpenStoreWithQueue(const char* verb, const QueueName& name, int* code) {
  std::string dir;
  if (NoStoreYet(verb, &dir, code)) {
    *code = QueueError(verb, MQ_ERROR_QUEUE_NOT_FOUND, "queue " + name.display + " (no store in " + dir + " yet)");
    return nullptr;
  }
  if (*code != kExitOk) return nullptr;
  auto store = OpenStore(verb);
  if (!store) *code = kExitQueueError;
  return store;
}

int RunDelete(const std::vector<std::string>& args) {
  Parsed p;
  if (!Parse("delete", args, {"--quiet"}, {}, &p)) return kExitUsage;
  if (p.help) return PrintHelp("delete");
  QueueName name;
  int code;
  if (!OneQueueArg("delete", p, &name, nullptr, &code)) return code;
  auto store = OpenStoreWithQueue("delete", name, &code);
  if (!store) return code;
  HRESULT hr = store->DeleteQueue(name);
  if (hr != MQ_OK) return QueueError("delete", hr, "queue " + name.display);
  if (!p.Has("--quiet")) std::printf("deleted %s\n", name.display.c_str());
  return kExitOk;
}

int RunPurge(const std::vector<std::string>& args) {
  Parsed p;
  if (!Parse("purge", args, {}, {}, &p)) return kExitUsage;
  if (p.help) return PrintHelp("purge");
  QueueName name;
  int code;
  if (!OneQueueArg("purge", p, &name, nullptr, &code)) return code;
  auto store = OpenStoreWithQueue("purge", name, &code);
  if (!store) return code;
  int64_t removed = 0;
  HRESULT hr = store->PurgeQueue(name, &removed);
  if (hr != MQ_OK) return QueueError("purge", hr, "queue " + name.display);
  std::printf("purged %lld messages from %s\n", (long long)removed, name.display.c_str());
  return kExitOk;
}

// A field of `list --raw`: the backslash, tab and line end escaped, so that
// every queue is one line of tab-separated fields whatever its path or label.
std::string RawField(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

int RunList(const std::vector<std::string>& args) {
  Parsed p;
  if (!Parse("list", args, {"--raw"}, {}, &p)) return kExitUsage;
  if (p.help) return PrintHelp("list");
  if (!p.positional.empty()) return Usage("list", "list takes no arguments");
  std::string dir;
  int code;
  std::vector<QueueSummary> queues;  // none while there is no store
  if (!NoStoreYet("list", &dir, &code)) {
    if (code != kExitOk) return code;
    auto store = OpenStore("list");
    if (!store) return kExitQueueError;
    HRESULT hr = store->ListQueues(&queues);
    if (hr != MQ_OK) return QueueError("list", hr, "");
  }
  if (p.Has("--raw")) {
    for (const QueueSummary& q : queues) {
      std::printf("%s\t%lld\t%lld\t%s\n", RawField(q.path).c_str(), (long long)q.messages, (long long)q.bytes,
                  RawField(q.label).c_str());
    }
    return std::fflush(stdout) == 0 ? kExitOk : kExitQueueError;
  }
  std::printf("%-40s %10s %12s  %s\n", "QUEUE", "MESSAGES", "BYTES", "LABEL");
  for (const QueueSummary& q : queues) {
    std::printf("%-40s %10lld %12lld  %s\n", q.path.c_str(), (long long)q.messages, (long long)q.bytes,
                q.label.c_str());
  }
  return kExitOk;
}

bool ReadAll(FILE* f, std::string* out) {
  char buf[65536];
  size_t n;
  // One byte past the limit is enough for the runtime to refuse the body.
  while (out->size() <= MQ_MAX_MSG_BODY_SIZE && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  return !std::ferror(f);
}

int RunSend(const std::vector<std::string>& args) {
  Parsed p;
  if (!Parse("send", args, {"--recoverable"}, {"--label", "--priority", "--text", "--utf16", "--file"}, &p)) {
    return kExitUsage;
  }
  if (p.help) return PrintHelp("send");
  if (p.positional.size() != 1)
    return Usage("send", p.positional.empty() ? "missing FORMATNAME" : "too many arguments");
  int sources = int(p.Has("--text")) + int(p.Has("--utf16")) + int(p.Has("--file"));
  if (sources > 1) return Usage("send", "give at most one of --text, --utf16 and --file");

  int code;
  QueueName name;
  std::u16string format_name, label;
  if (!ParseQueueArg("send", p.positional[0], &name, &format_name, &code)) return code;
  const std::string* label_arg = p.Value("--label");
  if (label_arg && !ToUtf16("send", "the label", *label_arg, &label, &code)) return code;
  unsigned long priority = MQ_DEFAULT_PRIORITY;
  if (const std::string* v = p.Value("--priority")) {
    if (!ParseUnsigned(*v, MQ_MAX_PRIORITY, &priority)) return Usage("send", "--priority takes 0 to 7");
  }

  std::string body;
  if (const std::string* v = p.Value("--text")) {
    body = *v;
  } else if (const std::string* v = p.Value("--utf16")) {
    std::u16string units;
    if (!ToUtf16("send", "--utf16 text", *v, &units, &code)) return code;
    for (char16_t u : units) {  // little-endian, no terminator
      body.push_back(char(u & 0xFF));
      body.push_back(char(u >> 8));
    }
  } else if (const std::string* v = p.Value("--file")) {
    FILE* f = std::fopen(v->c_str(), "rb");
    if (f == nullptr) return Usage("send", "cannot read " + Shown(*v) + ": " + std::strerror(errno));
    bool ok = ReadAll(f, &body);
    std::fclose(f);
    if (!ok) return Usage("send", "cannot read " + Shown(*v));
  } else if (!ReadAll(stdin, &body)) {
    return Usage("send", "cannot read the body from standard input");
  }

  MSGPROPID ids[4];
  MQPROPVARIANT vars[4] = {};
  HRESULT statuses[4];
  uint32_t n = 0;
  if (label_arg) {
    ids[n] = PROPID_M_LABEL;
    vars[n].vt = VT_LPWSTR;
    vars[n].pwszVal = label.data();
    ++n;
  }
  ids[n] = PROPID_M_BODY;
  vars[n].vt = VT_VECTOR | VT_UI1;
  vars[n].caub.cElems = uint32_t(body.size() > MQ_MAX_MSG_BODY_SIZE ? MQ_MAX_MSG_BODY_SIZE + 1 : body.size());
  vars[n].caub.pElems = reinterpret_cast<uint8_t*>(body.data());
  ++n;
  ids[n] = PROPID_M_PRIORITY;
  vars[n].vt = VT_UI1;
  vars[n].bVal = uint8_t(priority);
  ++n;
  ids[n] = PROPID_M_DELIVERY;
  vars[n].vt = VT_UI1;
  vars[n].bVal = p.Has("--recoverable") ? MQMSG_DELIVERY_RECOVERABLE : MQMSG_DELIVERY_EXPRESS;
  ++n;
  MQMSGPROPS props = {n, ids, vars, statuses};

  QUEUEHANDLE queue = nullptr;
  HRESULT hr = MQOpenQueue(format_name.c_str(), MQ_SEND_ACCESS, MQ_DENY_NONE, &queue);
  if (hr < 0) return OpenError("send", hr, p.positional[0]);
  hr = MQSendMessage(queue, &props, MQ_NO_TRANSACTION);
  MQCloseQueue(queue);
  if (hr < 0) return QueueError("send", hr, "sending to " + Shown(p.positional[0]));
  return kExitOk;
}

std::string LabelText(const char16_t* units) {
  std::u16string_view view(units);
  std::string text;
  if (Utf16ToUtf8(view, &text)) return text;
  text.clear();  // unpaired surrogates: show what can be shown
  for (char16_t u : view) text.push_back(u < 0x80 ? char(u) : '?');
  return text;
}

// A body as a terminal shows it. A body whose first byte is not zero and
// whose second is (as the library reads bodies) is UTF-16LE, shown up to
// its first zero unit; any other is shown as it is.
std::string TerminalText(const uint8_t* body, uint32_t size) {
  if (size < 2 || body[0] == 0 || body[1] != 0) return std::string(reinterpret_cast<const char*>(body), size);
  std::u16string units;
  for (uint32_t i = 0; i + 1 < size; i += 2) {
    char16_t u = char16_t(body[i] | (body[i + 1] << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  return LabelText(units.c_str());
}

int RunReceive(const std::vector<std::string>& args) {
  Parsed p;
  if (!Parse("receive", args, {"--peek", "--raw", "--hex"}, {"--timeout"}, &p)) return kExitUsage;
  if (p.help) return PrintHelp("receive");
  if (p.positional.size() != 1) {
    return Usage("receive", p.positional.empty() ? "missing FORMATNAME" : "too many arguments");
  }
  if (p.Has("--raw") && p.Has("--hex")) return Usage("receive", "give at most one of --raw and --hex");
  unsigned long timeout = 0;
  if (const std::string* v = p.Value("--timeout")) {
    if (*v == "infinite") {
      timeout = MQ_INFINITE_TIMEOUT;
    } else if (!ParseUnsigned(*v, 0xFFFFFFFFul, &timeout)) {
      return Usage("receive", "--timeout takes milliseconds (0 to 4294967295) or 'infinite'");
    }
  }
  int code;
  QueueName name;
  std::u16string format_name;
  if (!ParseQueueArg("receive", p.positional[0], &name, &format_name, &code)) return code;
  bool peek = p.Has("--peek");
  // Only a store that is there is read: none is made to find no queue in it.
  std::string dir;
  if (NoStoreYet("receive", &dir, &code)) {
    return QueueError("receive", MQ_ERROR_QUEUE_NOT_FOUND,
                      "opening " + Shown(p.positional[0]) + " (no store in " + dir + " yet)");
  }
  if (code != kExitOk) return code;

  ReceiveRecord record;
  QUEUEHANDLE queue = nullptr;
  HRESULT hr = MQOpenQueue(format_name.c_str(), peek ? MQ_PEEK_ACCESS : MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &queue);
  if (hr < 0) return OpenError("receive", hr, p.positional[0]);
  hr = record.Receive(queue, uint32_t(timeout), peek ? MQ_ACTION_PEEK_CURRENT : MQ_ACTION_RECEIVE);
  MQCloseQueue(queue);
  if (hr < 0) return QueueError("receive", hr, "receiving from " + Shown(p.positional[0]));

  const uint8_t* body = record.body_data();
  uint32_t size = record.body_size();
  if (p.Has("--raw")) {
    std::fwrite(body, 1, size, stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitQueueError;
  }
  std::printf("label: %s\nsize: %u\npriority: %u\ndelivery: %s\nbody:\n", LabelText(record.label()).c_str(), size,
              unsigned(record.priority()), record.delivery() == MQMSG_DELIVERY_RECOVERABLE ? "recoverable" : "express");
  if (p.Has("--hex")) {
    for (uint32_t i = 0; i < size; ++i) std::printf(i == 0 ? "%02x" : " %02x", body[i]);
    std::printf("\n");
  } else {
    // A terminal gets text, a UTF-16 body decoded; a pipe or a file gets the
    // body's bytes exactly. Either way the output ends in a line end, as
    // all of mqlocal's text does (--raw alone writes the bytes and nothing
    // more).
    std::string text =
        isatty(STDOUT_FILENO) ? TerminalText(body, size) : std::string(reinterpret_cast<const char*>(body), size);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (text.empty() || text.back() != '\n') std::printf("\n");
  }
  return std::fflush(stdout) == 0 ? kExitOk : kExitQueueError;
}

int RunCheck(const std::vector<std::string>& args) {
  Parsed p;
  if (!Parse("check", args, {}, {}, &p)) return kExitUsage;
  if (p.help) return PrintHelp("check");
  if (!p.positional.empty()) return Usage("check", "check takes no arguments");
  std::string dir, error;
  if (!ResolveStoreDirectory(&dir, &error)) return StoreError("check", MQ_ERROR_SERVICE_NOT_AVAILABLE, error);
  Store::Report report;
  HRESULT hr = Store::Check(dir, &report, &error);
  if (hr != MQ_OK) return StoreError("check", hr, error);
  std::string db = DatabasePath(dir);
  if (!report.problems.empty()) {
    std::printf("%s is damaged:\n", report.damaged.c_str());
    for (const std::string& problem : report.problems) {
      size_t start = 0;  // one finding may span several lines
      while (start <= problem.size()) {
        size_t end = problem.find('\n', start);
        if (end == std::string::npos) end = problem.size();
        std::printf("  %.*s\n", int(end - start), problem.c_str() + start);
        start = end + 1;
      }
    }
    // The shell's .dump works in every sqlite3 (.recover, which saves more,
    // needs one built with the sqlite_dbpage table); mqlocal/README.md has both.
    const char* dump = "  sqlite3 %s .dump | sed 's/^ROLLBACK; -- due to errors$/COMMIT;/' | sqlite3 rescue.db\n";
    if (report.damaged == db) {
      std::printf(
          "To save what can be saved into a new store NEWDIR, with no program using this one\n"
          "(mqlocal/README.md, \"A damaged store\"):\n"
          "  umask 077\n");
      std::printf(dump, db.c_str());
      std::printf(
          "  mkdir -m 700 NEWDIR && cp %s/queue-*.db NEWDIR/\n"
          "  MQLOCAL_STORE=NEWDIR mqlocal list\n"
          "  sqlite3 %s \"ATTACH 'rescue.db' AS r; INSERT INTO queues SELECT * FROM r.queues\"\n",
          dir.c_str(), DatabasePath("NEWDIR").c_str());
    } else {
      const char* file = report.damaged.c_str();
      std::printf(
          "To save what can be saved of this queue's messages, with no program using the store\n"
          "(mqlocal/README.md, \"A damaged store\"):\n"
          "  umask 077\n");
      std::printf(dump, file);
      std::printf(
          "  mv %s %s.damaged && rm -f %s-wal %s-shm && : > %s\n"
          "  mqlocal list\n"
          "  sqlite3 %s \"ATTACH 'rescue.db' AS r; INSERT INTO messages SELECT * FROM r.messages\"\n",
          file, file, file, file, file, file);
    }
    return kExitQueueError;
  }
  if (!report.mismatches.empty()) {
    std::printf("%s does not match the queue files:\n", db.c_str());
    for (const std::string& mismatch : report.mismatches) std::printf("  %s\n", mismatch.c_str());
    return kExitQueueError;
  }
  if (report.pages == 0) {
    std::printf("%s is empty: no queue has been created yet.\n", db.c_str());
    return kExitOk;
  }
  std::printf("%s is sound: %lld queues, %lld messages; %lld pages of %lld bytes, %lld of them free.\n", db.c_str(),
              (long long)report.queues, (long long)report.messages, (long long)report.pages,
              (long long)report.page_size, (long long)report.free_pages);
  if (!report.incremental_vacuum) {
    std::printf(
        "It does not give back free space by itself (an earlier release made it); 'mqlocal compact' turns that on.\n");
  }
  return kExitOk;
}

int RunCompact(const std::vector<std::string>& args) {
  Parsed p;
  if (!Parse("compact", args, {}, {}, &p)) return kExitUsage;
  if (p.help) return PrintHelp("compact");
  if (!p.positional.empty()) return Usage("compact", "compact takes no arguments");
  auto store = OpenStore("compact");
  if (!store) return kExitQueueError;
  int64_t before = 0, after = 0;
  bool busy = false;
  std::string error;
  HRESULT hr = store->Compact(&before, &after, &busy, &error);
  if (hr != MQ_OK) return StoreError("compact", hr, error);
  std::printf("%s: %lld bytes before, %lld after\n", store->directory().c_str(), (long long)before, (long long)after);
  if (busy) std::printf("Other processes are using the store: the file shrinks to that size once they pause.\n");
  return kExitOk;
}

int RunHelp(const std::vector<std::string>& args);

const Verb kVerbs[] = {
    {"create", "mqlocal create PATH [--label L] [--if-absent] [--quiet]",
     "Creates the queue PATH (such as private$\\orders) in the local store.\n"
     "  --label L     the queue's label (at most 124 UTF-16 units)\n"
     "  --if-absent   succeed when the queue already exists\n"
     "  --quiet       print nothing on success\n"
     "Exit 0 when created, 1 when it exists (MQ_ERROR_QUEUE_EXISTS) or on another queue error.\n",
     RunCreate},
    {"delete", "mqlocal delete PATH [--quiet]",
     "Deletes the queue PATH and every message on it.\n"
     "  --quiet       print nothing on success\n",
     RunDelete},
    {"list", "mqlocal list [--raw]",
     "Lists every queue with its message count, its bytes and its label.\n"
     "  --raw   for programs: no heading, one line per queue of four tab-separated\n"
     "          fields (path, messages, bytes, label), with a backslash, a tab and\n"
     "          a line end in the path or label written as \\\\, \\t and \\n\n",
     RunList},
    {"purge", "mqlocal purge PATH", "Removes every message from the queue PATH.\n", RunPurge},
    {"check", "mqlocal check",
     "Checks the store: its directory and files, then every page of the database\n"
     "(SQLite's integrity check). Changes nothing.\n"
     "Exit 0 when the store is sound, 1 when it is damaged or cannot be checked.\n",
     RunCheck},
    {"compact", "mqlocal compact",
     "Gives the store's free pages back to the file system. The store does this\n"
     "by itself whenever a queue drains; a store made by an earlier release is\n"
     "rewritten once so that it does too.\n",
     RunCompact},
    {"send",
     "mqlocal send FORMATNAME [--label L] [--recoverable] [--priority N]\n       [--text TEXT | --utf16 TEXT | --file "
     "F]",
     "Sends one message to FORMATNAME (such as DIRECT=OS:.\\private$\\orders).\n"
     "  --label L       the message label (at most 249 UTF-16 units)\n"
     "  --recoverable   recoverable delivery: on disk when send returns (default express)\n"
     "  --priority N    priority 0 to 7 (default 3)\n"
     "  --text TEXT     the body is TEXT's UTF-8 bytes\n"
     "  --utf16 TEXT    the body is TEXT as UTF-16LE, without a terminator\n"
     "  --file F        the body is the bytes of file F\n"
     "Without a body option the body is read from standard input.\n",
     RunSend},
    {"receive", "mqlocal receive FORMATNAME [--timeout MS] [--peek] [--raw | --hex]",
     "Receives one message from FORMATNAME and prints its label, size, priority,\n"
     "delivery and body.\n"
     "  --timeout MS   wait up to MS milliseconds, or 'infinite' (default 0: do not wait)\n"
     "  --peek         leave the message on the queue\n"
     "  --raw          write the body's bytes alone\n"
     "  --hex          write the body as hex byte pairs\n"
     "Exit 0 on a message, 1 on a queue error (a timeout included).\n",
     RunReceive},
    {"help", "mqlocal help [VERB]", "Shows the verbs, or one verb's help.\n", RunHelp},
};

const Verb* FindVerb(const std::string& name) {
  for (const Verb& v : kVerbs) {
    if (name == v.name) return &v;
  }
  return nullptr;
}

void PrintOverview(FILE* out) {
  std::fprintf(out,
               "mqlocal manages the local message queue store ($MQLOCAL_STORE, else\n"
               "${XDG_DATA_HOME:-$HOME/.local/share}/mqlocal).\n\n");
  for (const Verb& v : kVerbs) std::fprintf(out, "  %s\n", v.usage);
  std::fprintf(out, "\n'mqlocal VERB --help' shows a verb's options.\n");
}

int RunHelp(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "--help") {
    PrintOverview(stdout);
    return kExitOk;
  }
  if (!FindVerb(args[0])) return Usage("help", "unknown verb " + Shown(args[0]));
  return PrintHelp(args[0].c_str());
}

// A program that runs mqlocal as its child and must not leave it behind
// names itself in MQLOCAL_PARENT_DEATH_SIGNAL (TAMBRO.jar does): mqlocal
// then ends with SIGTERM when that parent does, however it ended, since an
// orphaned receive would take a message that nobody reads. Only on request:
// a command run from a shell or a script may rightly outlive it. A parent
// already gone before the request was made is seen in getppid() no longer
// being the pid it named.
void EndWithParentWhenAsked() {
  const char* named = std::getenv("MQLOCAL_PARENT_DEATH_SIGNAL");
  if (named == nullptr || *named == '\0') return;
  char* end = nullptr;
  errno = 0;
  long parent = std::strtol(named, &end, 10);
  if (errno != 0 || *end != '\0' || parent <= 0) return;
  std::signal(SIGTERM, SIG_DFL);
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return;
  if (getppid() != pid_t(parent)) raise(SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
  EndWithParentWhenAsked();
  if (argc < 2) {
    PrintOverview(stderr);
    return kExitUsage;
  }
  std::string verb = argv[1];
  if (verb == "--help" || verb == "-h") verb = "help";
  const Verb* v = FindVerb(verb);
  if (v == nullptr) {
    std::fprintf(stderr, "mqlocal: unknown verb '%s'\n\n", Shown(argv[1]).c_str());
    PrintOverview(stderr);
    return kExitUsage;
  }
  return v->run(std::vector<std::string>(argv + 2, argv + argc));
}

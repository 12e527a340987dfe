// One print job's road to one printer over the library: find the printer
// by its MAC, start a session, wait until it is ready, send the data, wait
// for the end of the job, end the session. Every wait is bounded and every
// way out of a started session ends it.
//
// Each PAPPL job runs on a thread of its own; a link is used by that thread
// only. The library's cancel callback takes no argument, so the link and
// the stop rule it watches are the calling thread's (thread_local).
#ifndef WPLX_PRINTER_APP_PRINTER_SESSION_H_
#define WPLX_PRINTER_APP_PRINTER_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "device_id.h"
#include "write_loop.h"
#include "wplxnet.h"

namespace wplxapp {

uint64_t NowMs();

// How a step ended.
enum class Step {
  Done,
  NotReached,  // no printer at the MAC, or no answer: nothing was sent
  NotReady,    // reached but busy or not ready: nothing was sent
  Lost,        // the link failed after data had gone out
  Cancelled,
};
const char* StepName(Step step);

// Asked while the library waits; true stops the work (XPRN_Abort).
using StopCheck = std::function<bool()>;

// One library link, watched by the thread's cancel callback while it lives.
class Link {
 public:
  explicit Link(StopCheck stop = nullptr, uint64_t deadlineMs = 0);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  explicit operator bool() const { return link_ != nullptr; }
  PrinterLink* get() const { return link_; }
  bool aborted() const;
  bool Open(const std::string& address);
  // Every close resets the interface level; it is declared again after it.
  void DeclareLevel();

  struct Watch;  // what the thread's cancel callback looks at

 private:
  PrinterLink* link_ = nullptr;
  // Shared with the thread's callback state, so that a link ended on
  // another thread leaves nothing dangling behind.
  std::shared_ptr<Watch> watch_;
  std::shared_ptr<Watch> previous_;
};

// Searches bind the protocol's port: one at a time in this process.
void LockSearches();
void UnlockSearches();

// The printer's current address, or empty: the ip= hint when the printer
// there has the URI's MAC, else the library's lookup.
std::string FindPrinter(const DeviceUri& uri, const std::string& cachePath,
                        const StopCheck& stop, std::string* why = nullptr);

// The library's text for why the link's last failed call failed.
std::string LastReason(PrinterLink* link);

// The device ID of the printer at address, or empty.
std::string AskDeviceId(const std::string& address, uint32_t timeoutMs);

// A session on one printer.
class Session {
 public:
  Session(DeviceUri uri, std::string cachePath, StopCheck stop);
  ~Session();  // ends a session still open
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Finds the printer, starts a session and waits until it is ready.
  Step Begin(const std::string& user, const std::string& title, const std::string& note);
  // Sends all of data (partial acceptance: the rest again).
  Step Write(const uint8_t* data, size_t size);
  // Waits for the end of the job and ends the session.
  Step Finish();
  // Ends the session without waiting for the job.
  void End();

  bool open() const { return open_; }
  const std::string& address() const { return address_; }
  // Why the last step that did not end Done ended so, in words.
  const std::string& why() const { return why_; }
  uint64_t sent() const { return sent_; }

 private:
  DeviceUri uri_;
  std::string cachePath_;
  StopCheck stop_;
  Link* link_ = nullptr;
  std::unique_ptr<wplx::tools::JobWriter> writer_;
  bool open_ = false;
  std::string address_;
  std::string why_;
  uint64_t sent_ = 0;
};

}  // namespace wplxapp

#endif  // WPLX_PRINTER_APP_PRINTER_SESSION_H_

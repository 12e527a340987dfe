// RunCommand: the one way the library asks a printer anything. It builds the
// request, sends it within a share of the time limit, waits for the matching
// reply, maps its status word and hands the payload to the reply handler.
#ifndef WPLXNET_CORE_COMMAND_H_
#define WPLXNET_CORE_COMMAND_H_

#include <cstdint>

#include "core/link.h"
#include "core/reply_target.h"

namespace wplx {

// Statuses of RunCommand; the other operations speak of outcomes in these.
constexpr int32_t kCommandOk = 0;
constexpr int32_t kCommandTargetFound = 2;          // Search: target answered
constexpr int32_t kCommandFailed = -1;
constexpr int32_t kCommandSessionConnectFailed = -3;  // SessionStart's TCP
constexpr int32_t kCommandRefused8400 = -5;
constexpr int32_t kCommandNoMemory = -6;
constexpr int32_t kCommandMissingArgument = -7;
constexpr int32_t kCommandSessionMismatch = -8;     // also status 0x8200
constexpr int32_t kCommandNumberOnly8502 = -9;      // payload stored, no handler
constexpr int32_t kCommandRefused8300 = -10;
constexpr int32_t kCommandRefused8100 = -11;
constexpr int32_t kCommandAlready8501 = -12;
// A stream command whose stream the printer closed or reset (now or in an
// earlier call of the session): the call ended at once, and every stream
// command fails so until a new session opens a new stream.
constexpr int32_t kCommandConnectionLost = -14;
// A stream command whose packet (this one or one of an earlier call) was
// part-way out or in when its time ran out, or that was cancelled there;
// or an earlier DataWrite failed without its reply while its data was still
// on its way (that call itself gave -1): the stream was reset, and every
// stream command fails so until a new session opens a new stream.
constexpr int32_t kCommandStreamOutOfStep = -15;

// The call flags of RunCommand: whether an abort stops the call, and which
// of the link's sockets carries it.
constexpr int32_t kAbortable = 1;     // stops once XPRN_Abort cleared ioEnabled
constexpr int32_t kNotAbortable = 0;  // still runs after an abort
constexpr int32_t kOverStream = 1;    // the session's stream (TCP) socket
constexpr int32_t kOverDatagram = 0;  // the datagram (UDP) socket

// abortable and useStream take the flags above. replyTarget is of the kind
// the command's handler takes (a target of another kind gives -7); for
// Search it is the record cursor with *replyLength the room left, and
// requestPayload the 6-byte target MAC or none. attempts is both the number
// of sends and of reply waits; timeoutMs covers the call.
// On the stream a request is never sent twice from its start: once any
// byte of it is out, the rest has the whole time left of the call, and a
// stream that fails (-14, -15) ends the call at once.
int32_t RunCommand(PrinterLink* link, int32_t abortable, int32_t useStream,
                   const char* commandName, const void* requestPayload,
                   int32_t requestLength, ReplyTarget replyTarget,
                   uint32_t* replyLength, int32_t attempts, uint32_t timeoutMs);

}  // namespace wplx

#endif  // WPLXNET_CORE_COMMAND_H_

/*
** The wire format of the local conversations: length-prefixed frames on a
** Unix-domain stream socket.
**
** A frame is a 4-byte big-endian payload length followed by the payload.
** The payload starts with the message type byte; the fields that follow
** depend on the type and fill the payload exactly:
**
**   IPC_MSG_INITIATE         text application, text topic
**   IPC_MSG_INITIATE_ACK     text application, text topic (the topic served)
**   IPC_MSG_INITIATE_REFUSED (nothing)
**   IPC_MSG_EXECUTE          text command
**   IPC_MSG_ACK              16-bit big-endian status word
**   IPC_MSG_TERMINATE        (nothing)
**   IPC_MSG_HANDOVER         text command line
**   IPC_MSG_HANDOVER_ACK     (nothing)
**
** A text is a 16-bit big-endian byte count and the bytes, without NUL
** bytes. Names (application, topic) are at most IPC_NAME_MAX bytes, the
** other texts at most IPC_TEXT_MAX. Anything else (an unknown type, a
** length of 0 or above IPC_FRAME_MAX, a short or overlong payload, a NUL
** inside a text) is malformed: the reader fails for good, and the
** connection it reads is dropped.
*/
#ifndef CORVANE_IPCFRAME_H
#define CORVANE_IPCFRAME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IPC_NAME_MAX 255
#define IPC_TEXT_MAX 4095
/* Largest payload: a type byte and two counted names or one counted text. */
#define IPC_FRAME_MAX (1 + 2 + IPC_TEXT_MAX)
#define IPC_FRAME_HEADER 4

enum {
    IPC_MSG_INITIATE = 1,
    IPC_MSG_INITIATE_ACK = 2,
    IPC_MSG_INITIATE_REFUSED = 3,
    IPC_MSG_EXECUTE = 4,
    IPC_MSG_ACK = 5,
    IPC_MSG_TERMINATE = 6,
    IPC_MSG_HANDOVER = 7,
    IPC_MSG_HANDOVER_ACK = 8
};

/* One decoded message. first holds the application, the command or the
** command line; second the topic. Both are NUL-terminated. */
typedef struct IpcMessage {
    int32_t type;
    uint16_t status;
    uint16_t firstLength;
    uint16_t secondLength;
    char first[IPC_TEXT_MAX + 1];
    char second[IPC_NAME_MAX + 1];
} IpcMessage;

/* Encodes message as one frame into out (capacity bytes). Returns the
** frame's length, or -1 when the message is not encodable (unknown type,
** text too long or holding a NUL) or does not fit. */
int32_t IpcFrameEncode(const IpcMessage *message, uint8_t *out, size_t capacity);

/* An incremental frame reader over a fixed buffer; bytes go in as they
** arrive from the socket, whole messages come out. */
typedef struct IpcFrameReader {
    uint8_t buffer[IPC_FRAME_HEADER + IPC_FRAME_MAX];
    size_t have;   /* bytes held */
    size_t start;  /* bytes of the held data already delivered */
    int32_t failed;
} IpcFrameReader;

void IpcFrameReaderInit(IpcFrameReader *reader);

/* Where the next received bytes may go and how many fit: 0 once failed,
** or when the buffer is full (it then holds a whole frame for Next). */
size_t IpcFrameReaderSpace(IpcFrameReader *reader, uint8_t **where);

/* Records that count bytes were written at the place Space gave. */
void IpcFrameReaderCommit(IpcFrameReader *reader, size_t count);

/* Copies up to length bytes in; returns how many were taken. */
size_t IpcFrameReaderFeed(IpcFrameReader *reader, const uint8_t *data, size_t length);

/* Takes the next whole message: 1 when *message was filled, 0 when more
** bytes are needed, -1 when the input is malformed (sticky). */
int32_t IpcFrameReaderNext(IpcFrameReader *reader, IpcMessage *message);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_IPCFRAME_H */

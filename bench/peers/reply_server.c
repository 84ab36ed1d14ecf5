/*
** Serves one recorded MAL reply to every POST, as fast as the loopback
** takes it: the benchmarks' stand-in for the reference server once its
** reply is known, so that what they time is the client, not the Python
** server composing the reply anew for every request.
**
** usage: reply_server BODY_FILE
** Prints "LISTEN 127.0.0.1 PORT" once it listens on a free loopback port.
** Each connection: the request's head and its Content-Length body are
** read, the reply goes out as HTTP/1.0 with its length and
** "Connection: close", then the connection is closed. Ends on SIGTERM.
*/
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static int writeAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        data += n;
        length -= (size_t)n;
    }
    return 0;
}

/* The Content-Length of a request head, 0 when it has none. */
static long contentLength(const char *head)
{
    for (const char *line = head; line != NULL && *line != '\0';) {
        if (strncasecmp(line, "Content-Length:", 15) == 0)
            return strtol(line + 15, NULL, 10);
        line = strstr(line, "\r\n");
        if (line != NULL)
            line += 2;
    }
    return 0;
}

static void serve(int peer, const char *body, size_t bodyLength)
{
    char head[65536];
    size_t have = 0;
    char *end = NULL;
    while (end == NULL && have < sizeof head - 1) {
        ssize_t n = recv(peer, head + have, sizeof head - 1 - have, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        have += (size_t)n;
        head[have] = '\0';
        end = strstr(head, "\r\n\r\n");
    }
    if (end == NULL)
        return;
    long left = contentLength(head) - (long)(have - (size_t)(end + 4 - head));
    while (left > 0) {
        char sink[65536];
        ssize_t n = recv(peer, sink, sizeof sink, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        left -= n;
    }
    char reply[256];
    int length = snprintf(reply, sizeof reply,
                          "HTTP/1.0 200 OK\r\nContent-Type: application/x-mal-server-data\r\n"
                          "Content-Length: %zu\r\nConnection: close\r\n\r\n",
                          bodyLength);
    if (writeAll(peer, reply, (size_t)length) != 0 || writeAll(peer, body, bodyLength) != 0)
        return;
    /* The client closes once it has the reply; closing first with its
    ** bytes unread would reset the connection. */
    shutdown(peer, SHUT_WR);
    char sink[4096];
    while (recv(peer, sink, sizeof sink, 0) > 0) {
    }
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: reply_server BODY_FILE\n");
        return 2;
    }
    int file = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (file < 0 || fstat(file, &st) != 0 || st.st_size <= 0) {
        fprintf(stderr, "reply_server: cannot read %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    const char *body = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file, 0);
    if (body == MAP_FAILED) {
        fprintf(stderr, "reply_server: cannot map %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || bind(listener, (struct sockaddr *)&address, sizeof address) != 0 ||
        listen(listener, 16) != 0 || getsockname(listener, (struct sockaddr *)&address, &size) != 0) {
        fprintf(stderr, "reply_server: cannot listen: %s\n", strerror(errno));
        return 1;
    }
    printf("LISTEN 127.0.0.1 %d\n", ntohs(address.sin_port));
    fflush(stdout);
    for (;;) {
        int peer = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (peer < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return 1;
        }
        serve(peer, body, (size_t)st.st_size);
        close(peer);
    }
}

/*
** A loopback HTTP peer that answers every request with one ready-made
** response read from a file (status line, header and body as they stand):
** "static_reply PORT FILE". It reads each request's header and the body
** its Content-Length announces, sends the file with sendfile and closes
** the connection. It ends when its standard input closes.
**
** The reply benchmark serves curl and the client processor from it, so
** that their figures measure the clients, not the time a server takes to
** compose the reply.
*/
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

/* Reads the request header and its body; 0 when the connection is ready
** for the reply. */
static int readRequest(int fd) {
    char head[16384];
    size_t got = 0;
    char *end = NULL;
    while (end == NULL) {
        if (got == sizeof head - 1) return -1;
        ssize_t n = read(fd, head + got, sizeof head - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        got += (size_t)n;
        head[got] = '\0';
        end = strstr(head, "\r\n\r\n");
    }
    long length = 0;
    for (char *line = strstr(head, "\r\n"); line != NULL && line < end; line = strstr(line + 2, "\r\n"))
        if (strncasecmp(line + 2, "Content-Length:", 15) == 0) length = strtol(line + 17, NULL, 10);
    long have = (long)(got - (size_t)(end + 4 - head));
    char sink[65536];
    while (have < length) {
        ssize_t n = read(fd, sink, sizeof sink);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        have += n;
    }
    return 0;
}

static void sendReply(int fd, int file, off_t size) {
    off_t at = 0;
    while (at < size) {
        ssize_t n = sendfile(fd, file, &at, (size_t)(size - at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: static_reply PORT FILE\n");
        return 2;
    }
    int file = open(argv[2], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (file < 0 || fstat(file, &st) != 0) {
        fprintf(stderr, "static_reply: cannot read %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((uint16_t)atoi(argv[1]));
    if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 16) != 0) {
        fprintf(stderr, "static_reply: cannot listen on port %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    for (;;) {
        struct pollfd watch[2] = {{listener, POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(watch, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (watch[1].revents != 0) {
            char c;
            if (read(0, &c, 1) <= 0) return 0;
        }
        if ((watch[0].revents & POLLIN) == 0) continue;
        int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (readRequest(fd) == 0) sendReply(fd, file, st.st_size);
        shutdown(fd, SHUT_WR);
        close(fd);
    }
}

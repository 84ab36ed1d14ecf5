/*
** Password protection at rest.
**
** Passwords saved in configuration files are sealed with a secret key
** that belongs to the desktop user, so that only the same user (any of
** the programs running as that user) can turn them back into clear
** text. The key lives in a key file of its own, created on first use
** with mode 0600. Its location, in order of precedence:
**
**   $CORVANE_KEY_FILE
**   $CORVANE_CONFIG_DIR/protect.key
**   $XDG_CONFIG_HOME/corvane/protect.key
**   $HOME/.config/corvane/protect.key
**
** A protected text starts with AG_PROTECT_MARKER, a prefix that no
** Base64 text can carry, followed by the Base64 of the nonce and the
** sealed bytes; so readers can tell it apart from a plain text saved by
** an older version.
**
** All functions are safe to call from several threads and processes.
** Every returned text is allocated with malloc(); the caller frees it.
*/
#ifndef CORVANE_AGPROTECT_H
#define CORVANE_AGPROTECT_H

#ifdef __cplusplus
extern "C" {
#endif

#define AG_PROTECT_MARKER "$cvp1$"

/* Seals a clear text. Returns the protected text, or NULL when clear is
** NULL, the key cannot be read or created, or memory runs out. A missing
** key file is created on first use (see AGProtectUnopenedCount). */
char *AGProtectText(const char *clear);

/* Opens a protected text. Returns the clear text, or NULL when the text
** is NULL, not protected, damaged, sealed with another key, or the key
** is unavailable (it never creates a key). Never returns partial or
** garbled text. */
char *AGUnprotectText(const char *text);

/* 1 when text carries the protected-form marker, else 0. */
int AGProtectIsProtected(const char *text);

/* Why the key could not be used, for messages. */
#define AG_PROTECT_KEY_OK 0
#define AG_PROTECT_KEY_MISSING 1    /* no key file */
#define AG_PROTECT_KEY_DAMAGED 2    /* the key file has the wrong size */
#define AG_PROTECT_KEY_INSECURE 3   /* group or others may read it: refused */
#define AG_PROTECT_KEY_UNREADABLE 4 /* not a regular file, or no permission */
#define AG_PROTECT_KEY_WRONG 5      /* a key that does not open the text */
#define AG_PROTECT_TEXT_DAMAGED 6   /* the protected text itself is damaged */

/* The number of protected texts this process could not open. While it is
** not 0, AGProtectText makes no new key file (a new key could never open
** them, and a restored key must find them still sealed). */
int AGProtectUnopenedCount(void);

/* The reason (AG_PROTECT_KEY_) of the last key problem, and a sentence
** naming the key file, what is wrong and what to do (malloc'd). */
int AGProtectKeyProblem(void);
char *AGProtectDescribeKeyProblem(void);

/* The key file path that would be used now (environment resolved), or
** NULL when no location can be found. */
char *AGProtectKeyFilePath(void);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_AGPROTECT_H */

/*
** The network plug-in named by "Security DLL": finding, loading and binding
** it, and the network context it serves. The conduit and CorvaneLink's
** connection test both use it, so a connection test talks to a server the
** way the next HotSync will (TLS for a secure server, with the plug-in
** installed).
**
** A bare library name is looked up only in the installation's plug-in
** directory ("Home"/plugins), never in the current directory. A loaded
** library stays loaded for the life of the process.
*/
#ifndef CORVANE_AGNETPLUGIN_H
#define CORVANE_AGNETPLUGIN_H

#include "mal/AGLocationConfig.h"
#include "mal/AGNet.h"
#include "mal/AGServerConfig.h"
#include "mal/AGSyncProcessor.h"
#include "mal/AGTypes.h"

AG_BEGIN_DECLS

/* The plug-in's entries. */
typedef int32_t (*AGNetPluginInitFunc)(AGNet *context);
typedef int32_t (*AGNetPluginCloseFunc)(AGNet *context);
typedef int32_t (*AGNetPluginContextSizeFunc)(void);
typedef int32_t (*AGNetPluginSyncHookFunc)(AGNet *context, AGServerConfig *server, AGLocationConfig *location,
                                           AGSyncProcessor *transport, AGBool secure);

/* What AGNetPluginBind found. */
#define AG_NET_PLUGIN_NONE 0       /* no "Security DLL" */
#define AG_NET_PLUGIN_LOADED 1     /* in use */
#define AG_NET_PLUGIN_BAD_NAME 2   /* not an absolute path or a bare name, or no "Home" for a bare name */
#define AG_NET_PLUGIN_NOT_LOADED 3 /* the library does not load */
#define AG_NET_PLUGIN_INCOMPLETE 4 /* it lacks one of the four entries */

typedef struct AGNetPlugin {
    int32_t loaded; /* all entries bound: the plug-in serves the network */
    AGNetPluginInitFunc init;
    AGNetPluginCloseFunc close;
    AGNetPluginContextSizeFunc contextSize;
    AGNetPluginSyncHookFunc preSyncHook;
    AGNetPluginSyncHookFunc postSyncHook; /* the same entry, "NetPreSyncHook" */
} AGNetPlugin;

/* Resolves the "Security DLL" value to the file to load: an absolute path
** as it stands, a bare file name inside "Home"/plugins; NULL for anything
** else (a relative path with a directory part, "." or "..") or when home
** is unknown. malloc'd. */
AG_EXPORT char *AGNetPluginResolvePath(const char *value, const char *home);

/* Clears *plugin, then reads "Security DLL" and "Home", loads the library
** and binds "NetInit", "NetClose", "NetGetCtxSize" and "NetPreSyncHook".
** Returns one of AG_NET_PLUGIN_*. Unless it is NONE or LOADED, *problem
** (when not NULL) receives a malloc'd sentence on what went wrong (no
** final period). */
AG_EXPORT int32_t AGNetPluginBind(AGNetPlugin *plugin, char **problem);

/* A new network context: the plug-in's (NetGetCtxSize bytes, at least an
** AGNet, given to NetInit) when it is loaded, else the built-in network
** layer's (AGNetInit). A plug-in context size below 0 or above 16 MB is
** taken as a broken plug-in: loaded is cleared and the built-in layer
** serves. NULL when out of memory. */
AG_EXPORT AGNet *AGNetPluginOpenNetwork(AGNetPlugin *plugin);

/* Closes the context with NetClose or AGNetClose, as it was opened, and
** frees it. NULL is ignored. */
AG_EXPORT void AGNetPluginCloseNetwork(AGNetPlugin *plugin, AGNet *net);

AG_END_DECLS

#endif /* CORVANE_AGNETPLUGIN_H */

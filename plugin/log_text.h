/* How values appear in the plug-in's log lines. */
#ifndef ZANDONFS_LOG_TEXT_H
#define ZANDONFS_LOG_TEXT_H

namespace zando {

/* A host string as printf's glibc shows a null one, without relying on it. */
inline const char *
Shown(const char *s)
{
   return s != nullptr ? s : "(null)";
}

inline const char *
TrueFalse(bool b)
{
   return b ? "TRUE" : "FALSE";
}

}  // namespace zando

#endif

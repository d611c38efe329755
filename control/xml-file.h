/*
 * Reading the XML files calbench is given (its configuration, the class
 * tables): only a regular file, with no network access and no entity
 * declarations, and the small helpers both readers walk the tree with.
 */
#ifndef CALBENCH_XML_FILE_H
#define CALBENCH_XML_FILE_H

#include <cstddef>
#include <string>

#include <libxml/parser.h>

/* How reading a file went. */
enum
{
    XML_FILE_READ = 0,
    XML_FILE_CANNOT_OPEN,   /* errno tells why */
    XML_FILE_NOT_REGULAR,   /* a directory, FIFO or device in the file's place */
    XML_FILE_NO_MEMORY,
    XML_FILE_ENTITY,        /* an entity declaration: refused */
    XML_FILE_MALFORMED      /* not well-formed, or no document */
};

/* Reads path as XML. Only a regular file is read: a FIFO or a device in
   its place would hold the reader until something writes to it. No
   network, no external DTD or entities: entity declarations stop the
   parser where they stand, before any reference to them is expanded, since
   neither file needs one and nested internal entities cost time and memory
   out of all proportion to a file's size. Character references and the five
   predefined entities remain usable. Blank text nodes are dropped; quiet
   keeps the parser's own messages off standard error. The document (the
   caller frees it), or null with *outcome saying why and, for a malformed
   file, the parser's first message line in message and its line in *line.
   When bytes is given, a document read comes with the file's bytes in it,
   exactly as parsed. */
xmlDocPtr xml_file_read(const char *path, bool quiet, int *outcome, char *message, size_t message_size,
                        int *line, std::string *bytes = nullptr);

/* An attribute's text, released when it goes out of scope; null when absent. */
class xml_attribute_t
{
  public:
    xml_attribute_t(xmlNodePtr node, const char *name)
        : text_(node ? reinterpret_cast<char *>(xmlGetProp(node, BAD_CAST name)) : nullptr)
    {
    }
    ~xml_attribute_t() { xmlFree(text_); }
    xml_attribute_t(const xml_attribute_t &) = delete;
    xml_attribute_t &operator=(const xml_attribute_t &) = delete;
    const char *get() const { return text_; }
    explicit operator bool() const { return text_ != nullptr; }

  private:
    char *text_;
};

/* An element of that name. */
bool xml_is_element(xmlNodePtr node, const char *name);

#endif

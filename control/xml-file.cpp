/*
 * Reading a given XML file: a regular file only, no network, no entity
 * declarations.
 */
#include "control/xml-file.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
/* An entity declaration marks the parse refused (_private, unused else)
   and stops it. */
void refuse_entity_declaration(void *ctx, const xmlChar *, int, const xmlChar *, const xmlChar *, xmlChar *)
{
    // Setting _private to the context itself is the marker xml_file_read looks for; stopping the
    // parser here means no reference to the declared entity is ever expanded.
    xmlParserCtxtPtr ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    ctxt->_private = ctxt;
    xmlStopParser(ctxt);
}

// The same refusal applies to an unparsed (NDATA) entity declaration.
void refuse_unparsed_entity_declaration(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *,
                                        const xmlChar *)
{
    xmlParserCtxtPtr ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    ctxt->_private = ctxt;
    xmlStopParser(ctxt);
}
} // namespace

xmlDocPtr xml_file_read(const char *path, bool quiet, int *outcome, char *message, size_t message_size, int *line,
                        std::string *bytes)
{
    // Message and line are cleared first, so they stay empty for every outcome but a malformed
    // file.
    if (message != nullptr && message_size > 0)
        message[0] = '\0';
    if (line != nullptr)
        *line = 0;
    // O_NONBLOCK lets opening a FIFO return at once rather than wait for a writer; the type is
    // then checked with fstat on the same descriptor that is read.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
    {
        *outcome = XML_FILE_CANNOT_OPEN;
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        close(fd);
        *outcome = XML_FILE_NOT_REGULAR;
        return nullptr;
    }
    /* The file is read whole first and parsed from memory, so that a
       caller may keep (and hash) exactly the bytes the document came
       from. */
    std::string text;
    char chunk[8192];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, (size_t) got);
    close(fd);
    if (got < 0)
    {
        *outcome = XML_FILE_CANNOT_OPEN;
        return nullptr;
    }
    // xmlCtxtReadMemory takes the size as an int, so a larger file is refused before the parse.
    if (text.size() > (size_t) INT_MAX)
    {
        *outcome = XML_FILE_NO_MEMORY;
        return nullptr;
    }
    xmlKeepBlanksDefault(0);
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr)
    {
        *outcome = XML_FILE_NO_MEMORY;
        return nullptr;
    }
    // The handlers are set on this context only, before the parse; _private starts null so that
    // only a refusal leaves it set.
    ctxt->sax->entityDecl = refuse_entity_declaration;
    ctxt->sax->unparsedEntityDecl = refuse_unparsed_entity_declaration;
    ctxt->_private = nullptr;
    int options = XML_PARSE_NONET | XML_PARSE_NOBLANKS;
    if (quiet)
        options |= XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text.data(), (int) text.size(), path, nullptr, options);
    *outcome = XML_FILE_READ;
    // A refusal is reported as such, even though the stopped parse is also not well-formed.
    if (ctxt->_private != nullptr)
        *outcome = XML_FILE_ENTITY;
    else if (doc == nullptr || !ctxt->wellFormed)
    {
        *outcome = XML_FILE_MALFORMED;
        const xmlError *e = xmlCtxtGetLastError(ctxt);
        if (e != nullptr && line != nullptr)
            *line = e->line;
        if (e != nullptr && e->message != nullptr && message != nullptr && message_size > 0)
        {
            snprintf(message, message_size, "%s", e->message);
            // Only the first line of the parser's message is kept.
            message[strcspn(message, "\n")] = '\0';
        }
    }
    xmlFreeParserCtxt(ctxt);
    if (*outcome != XML_FILE_READ)
    {
        xmlFreeDoc(doc);
        return nullptr;
    }
    // Swapping hands over the bytes without a copy, and only for a document that is returned.
    if (bytes != nullptr)
        bytes->swap(text);
    return doc;
}

bool xml_is_element(xmlNodePtr node, const char *name)
{
    // A text or comment node never matches, and the name comparison is exact.
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

// Tag-value option parser: items "tag" or "tag=value" separated by white space.
#pragma once

struct lorq_taginfo_t {
  int id;
  const char *name;
};

struct lorq_tvparser_t {
  char *buf;        // private copy of the option text, modified in place
  char *tag;        // current tag
  char *val;        // current value
  char *pos;        // where the next step starts
};

lorq_tvparser_t *lorq_tvparser_create(const char *s);
void lorq_tvparser_destroy(lorq_tvparser_t *tvp);
// 0: a tag was found; 1: text exhausted; -1: syntax error.
int lorq_tvparser_next(lorq_tvparser_t *tvp);
const char *lorq_tvparser_gettag(const lorq_tvparser_t *tvp);
const char *lorq_tvparser_getval(const lorq_tvparser_t *tvp);

const lorq_taginfo_t *lorq_taginfos_lookup(const lorq_taginfo_t *taginfos, const char *name);
const lorq_taginfo_t *lorq_taginfo_nonull(const lorq_taginfo_t *taginfo);

#include "internal/provision/provision.h"

#include <gtest/gtest.h>

namespace korvane::provision {
namespace {

constexpr const char* kPrivateKey = "a private-key block";
constexpr const char* kPassword = "a password field with an inline value";
constexpr const char* kAWS = "an AWS access key id";
constexpr const char* kGitHub = "a GitHub token";
constexpr const char* kSlack = "a Slack token";

std::string warning(const char* description) {
  return std::string("this contains ") + description +
         ", and user-data is plaintext in the cloud metadata service and in "
         "/var/lib/cloud/instance/user-data.txt, readable by anything with instance or "
         "metadata access";
}

TEST(WarningsTest, WhatCountsAsASecret) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<const char*> found;
  };
  const std::string twenty(20, 'a');
  const Case cases[] = {
      {"nothing", "#cloud-config\npackages: [nginx]\n", {}},
      {"plain private key", "-----BEGIN PRIVATE KEY-----\nMII...\n", {kPrivateKey}},
      {"rsa private key", "x\n-----BEGIN RSA PRIVATE KEY-----", {kPrivateKey}},
      {"openssh private key", "-----BEGIN OPENSSH PRIVATE KEY-----", {kPrivateKey}},
      {"encrypted private key", "-----BEGIN ENCRYPTED PRIVATE KEY-----", {kPrivateKey}},
      {"public key is fine", "-----BEGIN PUBLIC KEY-----", {}},
      {"lower-case kind is not a block", "-----BEGIN rsa PRIVATE KEY-----", {}},
      {"password line", "password: hunter2\n", {kPassword}},
      {"indented under another key", "users:\n  - name: a\n    passwd: $6$abc\n", {kPassword}},
      {"hashed_passwd with tabs", "\thashed_passwd\t:\tx", {kPassword}},
      {"colon then only blanks", "password:    \nnext: 1\n", {}},
      {"key must start the line", "my_password: x\n", {}},
      {"key repeated three times warns once",
       "password: a\npassword: b\npassword: c\n",
       {kPassword}},
      {"password and key, key first",
       "password: a\n-----BEGIN EC PRIVATE KEY-----\n",
       {kPrivateKey, kPassword}},
      {"aws key id", "key=AKIAIOSFODNN7EXAMPLE\n", {kAWS}},
      {"aws id too long", "AKIAIOSFODNN7EXAMPLEX", {}},
      {"aws id inside a word", "xAKIAIOSFODNN7EXAMPLE", {}},
      {"aws temporary ids are not long-term", "ASIAIOSFODNN7EXAMPLE", {}},
      {"github classic", "token: ghp_" + twenty + "\n", {kGitHub}},
      {"github server token", "ghs_" + twenty + "Z9", {kGitHub}},
      {"github token too short", "ghp_" + std::string(19, 'a'), {}},
      {"github unknown type letter", "ghx_" + twenty, {}},
      {"github fine-grained", "github_pat_11ABC_" + twenty, {kGitHub}},
      {"slack bot token", "xoxb-1234567890-abc", {kSlack}},
      {"slack too short", "xoxb-123456789", {}},
      {"slack unknown type", "xoxz-1234567890", {}},
      {"every kind, in table order",
       "xoxp-1234567890 ghu_" + twenty + " AKIAIOSFODNN7EXAMPLE\npasswd: x\n" +
           "-----BEGIN DSA PRIVATE KEY-----",
       {kPrivateKey, kPassword, kAWS, kGitHub, kSlack}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want;
    for (const char* d : c.found) want.push_back(warning(d));
    EXPECT_EQ(Warnings(c.body), want);
  }
}

}  // namespace
}  // namespace korvane::provision

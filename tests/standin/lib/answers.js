'use strict';
// Writing answers. Well-formed answers go through node's response object; the deliberately broken
// ones (wrong lengths, odd chunking, too many header lines, no framing at all) are written as raw
// bytes straight onto the socket, which is then ended so the client sees where the answer stops.

const http = require('node:http');

class HttpError extends Error {
  constructor(status, code, message, extra) {
    super(message);
    this.status = status;
    this.code = code;
    this.extra = extra;
  }
}

function errorBody(code, message, extra) {
  return { error: { code, message }, ...(extra || {}) };
}

function bodyBytes(body) {
  if (body === undefined) return Buffer.alloc(0);
  if (Buffer.isBuffer(body)) return body;
  return Buffer.from(JSON.stringify(body));
}

function writeJson(res, status, body, headers) {
  const bytes = bodyBytes(body);
  const head = { 'Content-Type': 'application/json', 'Content-Length': bytes.length, ...(headers || {}) };
  res.shouldKeepAlive = false;
  res.writeHead(status, head);
  res.end(bytes);
}

// The body a shaped answer carries: the rule's own (text or Base64), else the normal answer.
function ruleBody(rule, normal) {
  if (rule.body_base64 !== undefined) return Buffer.from(rule.body_base64, 'base64');
  if (rule.body !== undefined) {
    return typeof rule.body === 'string' ? Buffer.from(rule.body) : Buffer.from(JSON.stringify(rule.body));
  }
  return bodyBytes(normal.body);
}

function statusLine(status) {
  return `HTTP/1.1 ${status} ${http.STATUS_CODES[status] || 'Unknown'}\r\n`;
}

function headerLines(rule) {
  let out = 'Content-Type: application/json\r\n';
  for (const [name, value] of Object.entries(rule.headers || {})) out += `${name}: ${value}\r\n`;
  return out;
}

function chunked(body, size, extension) {
  const parts = [];
  for (let at = 0; at < body.length; at += size) {
    const piece = body.subarray(at, Math.min(at + size, body.length));
    parts.push(Buffer.from(`${piece.length.toString(16).toUpperCase()}${extension}\r\n`), piece, Buffer.from('\r\n'));
  }
  parts.push(Buffer.from(`0${extension}\r\n\r\n`));
  return Buffer.concat(parts);
}

// Bytes of a shaped answer for a rule, or null when the mode is not one of the byte shapes.
function shapedBytes(rule, normal) {
  const status = rule.status ?? normal.status;
  const body = ruleBody(rule, normal);
  const head = statusLine(status) + headerLines(rule);
  switch (rule.mode) {
    case 'raw': {
      if (rule.raw_base64 !== undefined) return Buffer.from(rule.raw_base64, 'base64');
      return Buffer.from(rule.raw ?? '', 'latin1');
    }
    case 'short_length':
    case 'long_length': {
      const length = rule.length ?? (rule.mode === 'short_length' ? Math.floor(body.length / 2) : body.length + 6);
      return Buffer.concat([Buffer.from(`${head}Content-Length: ${length}\r\n\r\n`), body]);
    }
    case 'chunked': {
      const te = rule.transfer_encoding ?? 'CHUNKED';
      const ext = rule.extension ?? ';standin=1';
      return Buffer.concat([
        Buffer.from(`${head}Transfer-Encoding: ${te}\r\n\r\n`),
        chunked(body, rule.chunk ?? 26, ext),
      ]);
    }
    case 'no_length':
      return Buffer.concat([Buffer.from(`${head}\r\n`), body]);
    case 'many_headers': {
      // `lines` counts every header line of the answer, the two framing ones included.
      const lines = rule.lines ?? 65;
      let filler = '';
      for (let i = 0; i < lines - 2; i += 1) filler += `X-Filler-${i + 1}: ${i + 1}\r\n`;
      return Buffer.concat([
        Buffer.from(`${statusLine(status)}Content-Type: application/json\r\n${filler}Content-Length: ${body.length}\r\n\r\n`),
        body,
      ]);
    }
    case 'invalid_utf8': {
      const bad = rule.body_base64 !== undefined || rule.body !== undefined
        ? body
        : Buffer.concat([Buffer.from('{"text":"a'), Buffer.from([0xff, 0xfe, 0xc3]), Buffer.from('b"}')]);
      return Buffer.concat([Buffer.from(`${head}Content-Length: ${bad.length}\r\n\r\n`), bad]);
    }
    default:
      return null;
  }
}

const SHAPES = ['raw', 'short_length', 'long_length', 'chunked', 'no_length', 'many_headers', 'invalid_utf8'];

module.exports = { HttpError, errorBody, writeJson, shapedBytes, ruleBody, SHAPES };

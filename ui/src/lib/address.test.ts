import { describe, expect, test } from 'vitest';
import { addressToURL, byteSize, isAddress, searchURL } from './address';

describe('address field', () => {
  test.each([
    ['example.com', 'https://example.com'],
    ['  docs.example.org/path?q=1  ', 'https://docs.example.org/path?q=1'],
    ['http://example.com', 'http://example.com'],
    ['https://example.com/a b', 'https://www.google.com/search?q=https%3A%2F%2Fexample.com%2Fa%20b'],
    ['ftp://files.example.com', 'ftp://files.example.com'],
    ['about:blank', 'about:blank'],
    ['file:///tmp/x.html', 'file:///tmp/x.html'],
    ['data:text/plain,hi', 'data:text/plain,hi'],
    ['view-source:https://example.com', 'view-source:https://example.com'],
    ['chrome:settings', 'https://chrome:settings'],
    ['localhost', 'https://localhost'],
    ['localhost:5173', 'https://localhost:5173'],
    ['localhost/app', 'https://localhost/app'],
    ['127.0.0.1:8080/x', 'https://127.0.0.1:8080/x'],
    ['192.168.1.1', 'https://192.168.1.1'],
    ['two words', 'https://www.google.com/search?q=two%20words'],
    ['hello', 'https://www.google.com/search?q=hello'],
    ['what is 1.5', 'https://www.google.com/search?q=what%20is%201.5'],
    ['.hidden', 'https://www.google.com/search?q=.hidden'],
    ['localhostess', 'https://www.google.com/search?q=localhostess'],
    ['c++ & rust', 'https://www.google.com/search?q=c%2B%2B%20%26%20rust'],
  ])('%j opens %s', (typed, want) => {
    expect(addressToURL(typed, 'google')).toBe(want);
  });

  test('the chosen engine searches; an unknown one is Google', () => {
    expect(addressToURL('two words', 'duckduckgo')).toBe('https://duckduckgo.com/?q=two%20words');
    expect(searchURL('nope', 'x')).toBe('https://www.google.com/search?q=x');
  });

  test('text with white space is never an address', () => {
    expect(isAddress('example.com more')).toBe(false);
    expect(isAddress('')).toBe(false);
  });

  test.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1535, '1 KB'],
    [1536, '2 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [5 * 1048576 + 1048576 / 4, '5.3 MB'],
  ])('%i bytes read %s', (n, want) => {
    expect(byteSize(n)).toBe(want);
  });
});

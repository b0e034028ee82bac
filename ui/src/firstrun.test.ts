import { expect, test } from 'vitest';
import { firstRunCards } from './FirstRun';

test.each([
  ['darwin', ['Welcome to Tolvane', 'About the permission prompts']],
  ['linux', ['Welcome to Tolvane']],
  ['win32', ['Welcome to Tolvane']],
])('first-run cards on %s', (plat, titles) => {
  expect(firstRunCards(plat).map((c) => c.title)).toEqual(titles);
});

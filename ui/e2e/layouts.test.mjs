// The layout grid against the real service: layouts made from every arrangement, panes filled by
// real drag and drop and by the picker, pane edits that reach the service in order, mounted
// views, and two pages editing one layout.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { cleanup, openBrowser, openPage, rest, startService, tempDir, waitFor } from './harness.mjs';
import { shot } from './fakebridge.mjs';

afterEach(cleanup);

const shell = (title, group_id = '') => ({ title, command: '', work_dir: tempDir(), group_id });

async function storedSlots(svc, id) {
  const l = (await rest(svc, 'GET', '/api/v1/layouts')).find((x) => x.id === id);
  return JSON.parse(l.slots || '{}');
}

test('a layout from each arrangement and a custom 4 x 4 grid', { timeout: 120000 }, async () => {
  const svc = await startService();
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  await page.getByText('No layouts yet').waitFor();
  const want = [
    ['Side by side', 'split-h', 2],
    ['Stacked', 'split-v', 2],
    ['Four up', 'grid-4', 4],
    ['One over two', '1-2', 3],
    ['Two over one', '2-1', 3],
    ['One over three', '1-3', 4],
  ];
  for (const [label, template, panes] of want) {
    await page.getByRole('button', { name: 'New layout' }).click();
    const d = page.getByRole('dialog', { name: 'New layout' });
    await d.getByRole('radio', { name: label }).click();
    assert.equal(await d.locator('input[name=name]').inputValue(), label);
    if (template === 'grid-4') await shot(page, 'dialog-new-layout');
    await d.getByRole('button', { name: 'Create layout' }).click();
    await d.waitFor({ state: 'detached' });
    await page.waitForFunction((n) => document.querySelectorAll('.pane-head').length === n, panes);
    const made = (await rest(svc, 'GET', '/api/v1/layouts')).find((l) => l.name === label);
    assert.equal(made.template, template);
    assert.equal(made.slots, '{}');
    assert.match(await page.locator('.layout-row.selected .group-name').textContent(), new RegExp(`^${label}$`));
  }
  // Custom: columns and rows from 1 to 4, the name following the size until edited.
  await page.getByRole('button', { name: 'New layout' }).click();
  const d = page.getByRole('dialog', { name: 'New layout' });
  await d.getByRole('radio', { name: 'Custom' }).click();
  assert.equal(await d.locator('input[name=columns]').inputValue(), '3');
  assert.equal(await d.locator('input[name=rows]').inputValue(), '2');
  await d.locator('input[name=columns]').fill('4');
  await d.locator('input[name=rows]').fill('4');
  assert.equal(await d.locator('input[name=name]').inputValue(), '4 x 4');
  await shot(page, 'dialog-new-layout-custom');
  await d.locator('input[name=name]').press('Enter');
  await d.waitFor({ state: 'detached' });
  await page.waitForFunction(() => document.querySelectorAll('.pane-head').length === 16);
  const grid = (await rest(svc, 'GET', '/api/v1/layouts')).find((l) => l.name === '4 x 4');
  assert.equal(grid.template, 'grid-4x4');
  assert.deepEqual([grid.cols, grid.rows], [4, 4]);
  // Panes are numbered in slot order and labelled; each empty one offers the picker.
  assert.equal(await page.locator('.pane-head[data-slot="r4c4"] .pane-number').textContent(), '16');
  assert.equal(await page.locator('.pane-picker').count(), 16);
  // Editing it offers the current size again.
  await page.locator('.layout-row.selected').dblclick();
  const ed = page.getByRole('dialog', { name: 'Edit layout' });
  assert.equal(await ed.getByRole('radio', { name: 'Custom' }).getAttribute('aria-checked'), 'true');
  assert.equal(await ed.locator('input[name=columns]').inputValue(), '4');
  await ed.press('Escape');
  await ed.waitFor({ state: 'detached' });
  // Choosing a group leaves layout view.
  await page.locator('.group-row[data-group="*"]').click();
  await page.waitForFunction(() => document.querySelectorAll('.pane-head').length === 0);
});

test('drag and drop onto panes: groups, tabs, pane heads; the exchanges and the tab that leaves a session pane', { timeout: 120000 }, async () => {
  const svc = await startService();
  const g = await rest(svc, 'POST', '/api/v1/groups', { name: 'Builds', color: '#7dcfff', work_dir: '', env_vars: '' });
  const a = await rest(svc, 'POST', '/api/v1/sessions', shell('alpha'));
  const b = await rest(svc, 'POST', '/api/v1/sessions', shell('beta', g.id));
  const c = await rest(svc, 'POST', '/api/v1/sessions', shell('gamma', g.id));
  const l = await rest(svc, 'POST', '/api/v1/layouts', { name: 'Four', template: 'grid-4', cols: 2, rows: 2, slots: '{}' });
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  await page.locator(`.layout-row[data-layout="${l.id}"]`).click();
  await page.locator('.pane-head').nth(3).waitFor();

  // The group from the sidebar onto the top left pane.
  await page.locator(`.group-row[data-group="${g.id}"]`).dragTo(page.locator('.pane-body[data-drop-slot="tl"]'));
  await page.locator('.pane-head[data-slot="tl"] .group-chip').waitFor();
  // A tab of the main bar onto the bottom right pane.
  await page.locator(`.tab-bar[aria-label=Sessions] .tab[data-session="${a.id}"]`).dragTo(page.locator('.pane-head[data-slot="br"]'));
  await page.locator(`.pane-head[data-slot="br"] .pane-name`, { hasText: 'alpha' }).waitFor();
  await waitFor(async () => canonical(await storedSlots(svc, l.id)) === canonical({ tl: { kind: 'group', id: g.id }, br: { kind: 'session', id: a.id } }), 10000, 'the slots written');

  // The group dropped where another pane shows it: the two panes change places.
  await page.locator(`.group-row[data-group="${g.id}"]`).dragTo(page.locator('.pane-head[data-slot="br"]'));
  await page.locator('.pane-head[data-slot="br"] .group-chip').waitFor();
  await page.locator(`.pane-head[data-slot="tl"] .pane-name`, { hasText: 'alpha' }).waitFor();
  await waitFor(async () => {
    const s = await storedSlots(svc, l.id);
    return s.br?.kind === 'group' && s.tl?.id === a.id;
  }, 10000, 'the exchange written');

  // A pane head dragged onto an empty pane moves it; dropped on itself, nothing happens.
  await page.locator('.pane-head[data-slot="tl"] .pane-title').dragTo(page.locator('.pane-head[data-slot="tl"]'));
  await page.locator('.pane-head[data-slot="tl"] .pane-title').dragTo(page.locator('.pane-head[data-slot="bl"]'));
  await page.locator(`.pane-head[data-slot="bl"] .pane-name`, { hasText: 'alpha' }).waitFor();
  await page.locator('.pane-body[data-drop-slot="tl"] .pane-picker').waitFor();

  // Gamma shown alone in the top right pane; the group pane then shows beta, and its gamma tab is dimmed.
  await page.locator(`.tab-bar[aria-label=Sessions] .tab[data-session="${c.id}"]`).dragTo(page.locator('.pane-head[data-slot="tr"]'));
  await page.locator(`.pane-head[data-slot="tr"] .pane-name`, { hasText: 'gamma' }).waitFor();
  const groupTabs = page.locator('.pane-head[data-slot="br"] .pane-tabs');
  await groupTabs.locator(`.tab.active[data-session="${b.id}"]`).waitFor();
  assert.match(await groupTabs.locator(`.tab[data-session="${c.id}"]`).getAttribute('class'), /dimmed/);
  // Clicking the dimmed tab focuses the pane that shows it.
  await groupTabs.locator(`.tab[data-session="${c.id}"]`).click();
  await page.locator('.pane-frame.focused').waitFor();
  assert.equal(await page.locator('.pane-head.focused').getAttribute('data-slot'), 'tr');
  // Dropping gamma onto its own group's pane selects it there, and the session pane lets it go.
  await page.locator('.pane-head[data-slot="tr"] .pane-title').dragTo(page.locator('.view-host[data-drop-slot="br"]'));
  await groupTabs.locator(`.tab.active[data-session="${c.id}"]`).waitFor();
  await page.locator('.pane-head[data-slot="tr"] .pane-number').waitFor();
  await waitFor(async () => {
    const s = await storedSlots(svc, l.id);
    return canonical(s) === canonical({ bl: { kind: 'session', id: a.id }, br: { kind: 'group', id: g.id, selected: c.id } });
  }, 10000, 'the selected tab written, the session pane gone');

  // A file is never taken by a pane.
  const before = JSON.stringify(await storedSlots(svc, l.id));
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['x'], 'notes.txt', { type: 'text/plain' }));
    const target = document.querySelector('.pane-head[data-slot="tl"]');
    for (const type of ['dragenter', 'dragover', 'drop']) target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
  });
  await page.waitForTimeout(300);
  assert.equal(JSON.stringify(await storedSlots(svc, l.id)), before);
  assert.equal(await page.locator('.pane-frame.drop-over').count(), 0);
  await shot(page, 'layout-2x2-live');

  // A group with nothing in it, and a group whose every session is in another pane, say so.
  const empty = await rest(svc, 'POST', '/api/v1/groups', { name: 'Empty', color: '#f9e2af', work_dir: '', env_vars: '' });
  await page.waitForFunction((id) => [...document.querySelectorAll('.pane-body[data-drop-slot="tl"] option')].some((o) => o.value === `g:${id}`), empty.id);
  await page.locator('.pane-body[data-drop-slot="tl"] .pane-picker').selectOption(`g:${empty.id}`);
  await page.locator('.pane-body[data-drop-slot="tl"]').getByText('Nothing running in this group yet').waitFor();
  await page.locator('.pane-body[data-drop-slot="tr"] .pane-picker').selectOption(`s:${b.id}`);
  await page.getByRole('button', { name: 'Pane menu 4' }).click();
  await page.getByRole('menuitem', { name: 'Replace with...' }).click();
  await page.getByRole('dialog', { name: 'Bottom right' }).locator('select').selectOption(`s:${c.id}`);
  await page.locator('.pane-head[data-slot="br"] .pane-name', { hasText: 'gamma' }).waitFor();
  await page.locator(`.pane-head[data-slot="bl"] .pane-name`, { hasText: 'alpha' }).waitFor();
  // The group pane left the layout; shown again elsewhere, it finds every session taken.
  await page.locator(`.group-row[data-group="${g.id}"]`).dragTo(page.locator('.pane-head[data-slot="tl"]'));
  await page.locator('.pane-body[data-drop-slot="tl"]').getByText('Every session in this group is in another pane').waitFor();
  // Unloading empties the pane; the session keeps running.
  await page.getByRole('button', { name: 'Pane menu 1' }).click();
  await page.getByRole('menuitem', { name: 'Unload group' }).click();
  await page.locator('.pane-body[data-drop-slot="tl"] .pane-picker').waitFor();
  await waitFor(async () => canonical(await storedSlots(svc, l.id)) === canonical({ tr: { kind: 'session', id: b.id }, bl: { kind: 'session', id: a.id }, br: { kind: 'session', id: c.id } }), 10000, 'the last edits written in order');
  assert.equal((await rest(svc, 'GET', '/api/v1/sessions')).length, 3);
  assert.deepEqual(page.consoleLines.filter((x) => x.startsWith('pageerror')), []);
});

test('tabs reorder by drag with the reorder call', { timeout: 90000 }, async () => {
  const svc = await startService();
  const ids = [];
  for (const t of ['one', 'two', 'three']) ids.push((await rest(svc, 'POST', '/api/v1/sessions', shell(t))).id);
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  const tab = (id) => page.locator(`.tab-bar[aria-label=Sessions] .tab[data-session="${id}"]`);
  await tab(ids[2]).waitFor();
  const put = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/v1/sessions/reorder'));
  // Onto the left part of the first tab: before it.
  const box = await tab(ids[0]).boundingBox();
  await tab(ids[2]).dragTo(tab(ids[0]), { targetPosition: { x: 4, y: box.height / 2 } });
  assert.deepEqual(JSON.parse((await put).postData()), { ids: [ids[2], ids[0], ids[1]] });
  await waitFor(async () => (await rest(svc, 'GET', '/api/v1/sessions')).map((s) => s.id).join() === [ids[2], ids[0], ids[1]].join(), 10000, 'the new order stored');
  const order = await page.locator('.tab-bar[aria-label=Sessions] .tab').evaluateAll((els) => els.map((e) => e.dataset.session));
  assert.deepEqual(order, [ids[2], ids[0], ids[1]]);
  // Onto the right part of the last tab: after it.
  const put2 = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/v1/sessions/reorder'));
  const last = await tab(ids[1]).boundingBox();
  await tab(ids[2]).dragTo(tab(ids[1]), { targetPosition: { x: last.width - 4, y: last.height / 2 } });
  assert.deepEqual(JSON.parse((await put2).postData()), { ids: [ids[0], ids[1], ids[2]] });
});

test('eleven sessions shown one after another leave ten views mounted, never one in a pane', { timeout: 150000 }, async () => {
  const svc = await startService();
  const ids = [];
  for (let i = 1; i <= 12; i++) ids.push((await rest(svc, 'POST', '/api/v1/sessions', shell(`s${i}`))).id);
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  const mountedIds = () => page.locator('.term-view').evaluateAll((els) => els.map((e) => e.dataset.session));
  for (let i = 0; i < 11; i++) {
    await page.locator(`.tab-bar[aria-label=Sessions] .tab[data-session="${ids[i]}"]`).click();
    await page.locator(`.view-host:not([hidden]) .term-view[data-session="${ids[i]}"]`).waitFor();
  }
  let m = await mountedIds();
  assert.equal(m.length, 10);
  assert.ok(!m.includes(ids[0]), 'the first visited is unmounted');

  // With a layout: s1 in the left pane stays mounted while the right pane shows s2 to s12.
  const l = await rest(svc, 'POST', '/api/v1/layouts', { name: 'Two', template: 'split-h', cols: 2, rows: 1, slots: JSON.stringify({ l: ids[0] }) });
  await page.reload();
  await page.locator(`.layout-row[data-layout="${l.id}"]`).click();
  await page.locator('.pane-head[data-slot="l"] .notes-field').waitFor();
  for (let i = 1; i < 12; i++) {
    const picker = i === 1 ? page.locator('.pane-body[data-drop-slot="r"] .pane-picker') : null;
    if (picker) await picker.selectOption(`s:${ids[i]}`);
    else {
      await page.getByRole('button', { name: 'Pane menu 2' }).click();
      await page.getByRole('menuitem', { name: 'Replace with...' }).click();
      const d = page.getByRole('dialog', { name: 'Right' });
      await d.getByText('Whatever is here now keeps running. It just leaves the layout.').waitFor();
      if (i === 2) await shot(page, 'dialog-replace');
      await d.locator('select').selectOption(`s:${ids[i]}`);
    }
    await page.locator(`.view-host:not([hidden]) .term-view[data-session="${ids[i]}"]`).waitFor();
  }
  m = await mountedIds();
  assert.equal(m.length, 10);
  assert.ok(m.includes(ids[0]), 'the pane of the layout keeps its view');
  assert.ok(!m.includes(ids[1]) && !m.includes(ids[2]), 'the least recently shown go first');
  assert.deepEqual(await storedSlots(svc, l.id), { l: { kind: 'session', id: ids[0] }, r: { kind: 'session', id: ids[11] } });
});

test('two pages editing the same layout end with the same slots', { timeout: 120000 }, async () => {
  const svc = await startService();
  const g = await rest(svc, 'POST', '/api/v1/groups', { name: 'Ops', color: '#7ada8c', work_dir: '', env_vars: '' });
  const a = await rest(svc, 'POST', '/api/v1/sessions', shell('alpha'));
  const b = await rest(svc, 'POST', '/api/v1/sessions', shell('beta'));
  await rest(svc, 'POST', '/api/v1/sessions', shell('gamma', g.id));
  const l = await rest(svc, 'POST', '/api/v1/layouts', { name: 'Four', template: 'grid-4', cols: 2, rows: 2, slots: '{}' });
  const ctx = await openBrowser();
  const p1 = await openPage(ctx, svc);
  const p2 = await openPage(ctx, svc);
  for (const p of [p1, p2]) {
    await p.locator(`.layout-row[data-layout="${l.id}"]`).click();
    await p.locator('.pane-picker').nth(3).waitFor();
  }
  // Quick edits on both pages at once, several of them while earlier writes are under way.
  await Promise.all([
    (async () => {
      await p1.locator('.pane-body[data-drop-slot="tl"] .pane-picker').selectOption(`s:${a.id}`);
      await p1.locator('.pane-body[data-drop-slot="tr"] .pane-picker').selectOption(`g:${g.id}`);
    })(),
    (async () => {
      await p2.locator('.pane-body[data-drop-slot="br"] .pane-picker').selectOption(`s:${b.id}`);
      await p2.locator('.pane-body[data-drop-slot="bl"] .pane-picker').selectOption(`s:${a.id}`);
    })(),
  ]);
  const key = async (p) => JSON.stringify(await paneSummary(p));
  await waitFor(async () => {
    const stored = await storedSlots(svc, l.id);
    const [k1, k2] = [await key(p1), await key(p2)];
    return k1 === k2 && k1 === JSON.stringify(summaryOf(stored)) ? k1 : null;
  }, 20000, 'both pages to show the stored slots');
});

function canonical(slots) {
  return JSON.stringify(Object.entries(slots).sort(([x], [y]) => x.localeCompare(y)));
}

function summaryOf(slots) {
  const out = {};
  for (const [k, v] of Object.entries(slots).sort()) out[k] = `${v.kind}:${v.id}`;
  return out;
}

function paneSummary(page) {
  return page.evaluate(() => {
    const out = {};
    const heads = [...document.querySelectorAll('.pane-head')].sort((x, y) => x.dataset.slot.localeCompare(y.dataset.slot));
    for (const h of heads) {
      if (h.dataset.entry) out[h.dataset.slot] = h.dataset.entry;
    }
    return out;
  });
}


test('a new session goes to the pane it was asked for, else its group pane, else it is shown alone', { timeout: 120000 }, async () => {
  const svc = await startService();
  const g = await rest(svc, 'POST', '/api/v1/groups', { name: 'Web', color: '#7aa2f7', work_dir: '', env_vars: '' });
  await rest(svc, 'POST', '/api/v1/sessions', shell('existing', g.id));
  const l = await rest(svc, 'POST', '/api/v1/layouts', { name: 'Pair', template: 'split-h', cols: 2, rows: 1, slots: JSON.stringify({ l: { kind: 'group', id: g.id } }) });
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  await page.locator(`.layout-row[data-layout="${l.id}"]`).click();
  const create = async (title, group) => {
    const d = page.getByRole('dialog', { name: 'New session' });
    await d.locator('input[name=title]').fill(title);
    if (group !== undefined) await d.locator('select[name=group]').selectOption(group);
    await d.locator('input[name=work_dir]').fill(tempDir());
    await d.getByRole('button', { name: 'Start session' }).click();
    await d.waitFor({ state: 'detached' });
    return waitFor(async () => (await rest(svc, 'GET', '/api/v1/sessions')).find((s) => s.title === title), 10000, `${title} listed`);
  };

  await page.locator('.pane-body[data-drop-slot="r"] .pane-picker').selectOption('new');
  const inSlot = await create('in-slot', '');
  await page.locator('.pane-head[data-slot="r"] .pane-name', { hasText: 'in-slot' }).waitFor();
  await page.locator(`.tab-bar[aria-label=Sessions] .tab.active[data-session="${inSlot.id}"]`).waitFor();

  await page.getByRole('button', { name: 'New session' }).first().click();
  const inGroup = await create('in-group', g.id);
  await page.locator(`.pane-head[data-slot="l"] .pane-tabs .tab.active[data-session="${inGroup.id}"]`).waitFor();
  await waitFor(async () => (await storedSlots(svc, l.id)).l?.selected === inGroup.id, 10000, 'the group pane selecting it');

  await page.getByRole('button', { name: 'New session' }).first().click();
  const alone = await create('alone', '');
  await page.waitForFunction(() => document.querySelectorAll('.pane-head').length === 0);
  await page.locator(`.view-host:not([hidden]) .term-view[data-session="${alone.id}"]`).waitFor();
});

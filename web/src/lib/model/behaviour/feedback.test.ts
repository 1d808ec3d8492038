import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { FakeTransport, deferred, flushPromises } from '../../../test/fakeTransport';
import type { FeedbackForm } from './feedback';

vi.setConfig({ hookTimeout: 60_000, testTimeout: 60_000 });

let fake: FakeTransport;
let fb: typeof import('./feedback');
let toasts: typeof import('../stores/toasts.svelte');
let locale: typeof import('../../i18n/locale/index.svelte');

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  fake = new FakeTransport();
  (await import('../../bridge/transport')).setTransportForTests(fake);
  fb = await import('./feedback');
  toasts = await import('../stores/toasts.svelte');
  locale = await import('../../i18n/locale/index.svelte');
});
afterEach(() => {
  vi.useRealTimers();
});

const form = (over: Partial<FeedbackForm> = {}): FeedbackForm => ({
  name: 'Ada Lovelace',
  company: 'Studio 2',
  email: 'ada@radio.example',
  subject: 'bug',
  message: 'The fader sticks.',
  sending: false,
  ...over,
});
const shownToasts = () => toasts.toasts.map((t) => [t.kind, t.msg]);
const REQUIRED = 'Please fill in your name, e-mail, and a message.';
const BAD_ADDRESS = 'Please enter a valid e-mail address.';

test('escapeHtml escapes & < > and double quotes, & first; apostrophes stay', () => {
  expect(fb.escapeHtml(`a < b && c > "d" it's`)).toBe('a &lt; b &amp;&amp; c &gt; &quot;d&quot; it\'s');
  expect(fb.escapeHtml('&lt;')).toBe('&amp;lt;');
});

describe('checking the form', () => {
  // [what, the fields changed, the toast or null]
  const rows: [string, Partial<FeedbackForm>, string | null][] = [
    ['complete', {}, null],
    ['company is optional', { company: '' }, null],
    ['name of blanks', { name: ' \t ' }, REQUIRED],
    ['no e-mail', { email: '' }, REQUIRED],
    ['message of blanks and line breaks', { message: ' \n\n  \n' }, REQUIRED],
    ['required fields come before the address check', { name: '', email: 'not an address' }, REQUIRED],
    ['no full stop after the @', { email: 'ada@radio' }, BAD_ADDRESS],
    ['two @', { email: 'ada@@radio.example' }, BAD_ADDRESS],
    ['second @ further on', { email: 'ada@radio@x.example' }, BAD_ADDRESS],
    ['blank inside', { email: 'ada lovelace@radio.example' }, BAD_ADDRESS],
    ['blanks around a good address', { email: '  ada@radio.example \n' }, null],
    ['more full stops on both sides', { email: 'a.d.a@mail.radio.example' }, null],
  ];
  test.each(rows)('%s', async (_what, over, toast) => {
    fake.on('send_feedback', () => null);
    await fb.sendFeedback(form(over), () => undefined);
    if (toast === null) {
      expect(fake.callsOf('send_feedback')).toHaveLength(1);
    } else {
      expect(fake.callsOf('send_feedback')).toEqual([]);
      expect(shownToasts()).toEqual([['error', toast]]);
      vi.advanceTimersByTime(3500);
      expect(toasts.toasts).toEqual([]);
    }
  });
});

describe('the payload', () => {
  test('display name, trimmed address, subject label and the message as HTML text', () => {
    const payload = fb.feedbackPayload(
      form({ name: '  Ada ', company: ' Studio 2 ', email: ' ada@radio.example ', message: ' <b>x</b> & "y"\n\nz ' }),
    );
    expect(payload).toEqual({
      displayName: 'Ada, Studio 2',
      fromEmail: 'ada@radio.example',
      subject: 'Vannodore Pellax: Bug report',
      htmlBody: '<p> &lt;b&gt;x&lt;/b&gt; &amp; &quot;y&quot;<br><br>z </p>',
      attachments: [],
    });
  });

  test.each([
    ['', 'Ada'],
    ['   ', 'Ada'],
  ])('company %j gives the name alone', (company, displayName) => {
    expect(fb.feedbackPayload(form({ name: 'Ada', company })).displayName).toBe(displayName);
  });

  test('the subject is labelled in the language current when sending; an unknown id is sent as it is', () => {
    locale.setLocale('de');
    expect(fb.feedbackPayload(form({ subject: 'feature' })).subject).toBe('Vannodore Pellax: Funktionswunsch');
    locale.setLocale('fr');
    expect(fb.feedbackPayload(form({ subject: 'feature' })).subject).toBe('Vannodore Pellax: Demande de fonctionnalité');
    expect(fb.feedbackPayload(form({ subject: 'praise' })).subject).toBe('Vannodore Pellax: praise');
  });
});

describe('sending', () => {
  test('success: one request, the thank-you toast, the message emptied, the drawer asked to close', async () => {
    const answer = deferred<null>();
    fake.on('send_feedback', () => answer.promise);
    const f = form();
    const onclose = vi.fn();
    const sent = fb.sendFeedback(f, onclose);
    expect(f.sending).toBe(true);
    // A second press while the request is outstanding sends nothing more.
    await fb.sendFeedback(f, onclose);
    answer.resolve(null);
    await sent;
    expect(fake.callsOf('send_feedback')).toHaveLength(1);
    expect(fake.callsOf('send_feedback')[0]!.args.payload).toMatchObject({ fromEmail: 'ada@radio.example', attachments: [] });
    expect(shownToasts()).toEqual([['success', 'Thanks — your feedback was sent.']]);
    expect(onclose).toHaveBeenCalledTimes(1);
    expect(f).toEqual(form({ message: '' }));
  });

  test.each([
    ['a plain text', 'Invalid e-mail address: \'ada@radio.example\'', "Send failed: Invalid e-mail address: 'ada@radio.example'"],
    ['an error object', new Error('connect timed out'), 'Send failed: connect timed out'],
  ])('failure with %s: the 8 s toast names it and the form keeps everything', async (_what, rejection, text) => {
    fake.on('send_feedback', () => Promise.reject(rejection));
    const f = form();
    const onclose = vi.fn();
    await fb.sendFeedback(f, onclose);
    expect(shownToasts()).toEqual([['error', text]]);
    expect(onclose).not.toHaveBeenCalled();
    expect(f).toEqual(form());
    vi.advanceTimersByTime(7999);
    expect(toasts.toasts).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(toasts.toasts).toEqual([]);
    // Nothing stands in the way of another try.
    fake.on('send_feedback', () => null);
    await fb.sendFeedback(f, onclose);
    await flushPromises();
    expect(onclose).toHaveBeenCalledTimes(1);
  });
});

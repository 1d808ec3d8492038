// The feedback form's rules: which subjects exist, when the form may be sent, what the back end receives, and the
// send itself with its toasts. The form object belongs to the drawer (a reactive record that outlives closing).
import { sendFeedback as sendFeedbackCommand } from '../../bridge/commands';
import { errorText } from '../../bridge/transport';
import type { FeedbackPayload } from '../../bridge/types';
import { translate } from '../../i18n/locale/index.svelte';
import { PRODUCT_NAME } from '../../product';
import { showToast } from '../stores/toasts.svelte';

export const FEEDBACK_SUBJECTS = [
  { id: 'general', key: 'feedback.subjectGeneral' },
  { id: 'bug', key: 'feedback.subjectBug' },
  { id: 'feature', key: 'feedback.subjectFeature' },
  { id: 'question', key: 'feedback.subjectQuestion' },
  { id: 'other', key: 'feedback.subjectOther' },
] as const;

export const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export const SEND_FAILED_TOAST_MS = 8000;

export interface FeedbackForm {
  name: string;
  company: string;
  email: string;
  /** An id of FEEDBACK_SUBJECTS. */
  subject: string;
  message: string;
  /** A send_feedback request is outstanding. */
  sending: boolean;
}

export function newFeedbackForm(): FeedbackForm {
  return { name: '', company: '', email: '', subject: 'general', message: '', sending: false };
}

/** Makes text safe inside HTML markup; apostrophes stay as they are. */
export function escapeHtml(text: string): string {
  return text.replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('>', '&gt;').replaceAll('"', '&quot;');
}

/** The message key of the first problem of the form, or null when it may be sent. The company is optional. */
export function feedbackProblem(form: Pick<FeedbackForm, 'name' | 'email' | 'message'>): string | null {
  if (!form.name.trim() || !form.email.trim() || !form.message.trim()) return 'feedback.invalidMsg';
  if (!EMAIL_PATTERN.test(form.email.trim())) return 'feedback.invalidEmailMsg';
  return null;
}

/** What send_feedback receives; the subject label is taken in the language current at this moment. */
export function feedbackPayload(form: Omit<FeedbackForm, 'sending'>): FeedbackPayload {
  const name = form.name.trim();
  const company = form.company.trim();
  const subject = FEEDBACK_SUBJECTS.find((s) => s.id === form.subject);
  return {
    displayName: company ? `${name}, ${company}` : name,
    fromEmail: form.email.trim(),
    subject: `${PRODUCT_NAME}: ${subject ? translate(subject.key) : form.subject}`,
    // The message goes as typed, blanks and empty lines included.
    htmlBody: `<p>${escapeHtml(form.message).replaceAll('\n', '<br>')}</p>`,
    attachments: [],
  };
}

/**
 * The Send button: checks the form, sends it and reports the outcome. A success empties the message and asks to
 * close the drawer; a failure keeps everything for another try. Never rejects.
 */
export async function sendFeedback(form: FeedbackForm, onclose: () => void): Promise<void> {
  if (form.sending) return;
  const problem = feedbackProblem(form);
  if (problem) {
    showToast(translate(problem), 'error');
    return;
  }
  form.sending = true;
  const sent = form.message;
  try {
    await sendFeedbackCommand(feedbackPayload(form));
    showToast(translate('feedback.sentMsg'), 'success');
    // Only the message that went: one typed while it was out stays.
    if (form.message === sent) form.message = '';
    onclose();
  } catch (e) {
    showToast(translate('feedback.sendFailedMsg', { error: errorText(e) }), 'error', SEND_FAILED_TOAST_MS);
  } finally {
    form.sending = false;
  }
}
